// A stand-in for the bus layer that records what the endpoint asks of it, linked in place of the
// real Korvan, for checking calls and their order. What the bus then does is proven elsewhere,
// against real participants.
#pragma once

#include <string>
#include <vector>

#include <korvan/Korvan.hpp>

namespace recording {

struct Call {
    std::string operation;               // "construct", "create_pub", "create_sub", "publish"
    std::vector<std::string> texts;      // the text arguments, in order
    std::vector<unsigned long> numbers;  // the numeric arguments, in order
    const void* data = nullptr;          // publish's data pointer
    korvan::LogSink sink;                // construct's log sink
    korvan::MessageHandler handler;      // create_sub's handler
};

std::vector<Call>& calls();

// The operation that throws KorvanError on its next call, or "" for none.
std::string& fail_next();

void reset();

}  // namespace recording
