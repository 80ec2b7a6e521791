#include <gtest/gtest.h>
#include "WireFormat.hpp"
