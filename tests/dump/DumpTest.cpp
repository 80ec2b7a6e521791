#include <gtest/gtest.h>
#include "Dump.hpp"
