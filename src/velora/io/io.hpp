#pragma once
// The io package: the connection factory and the input sources.

#include "velora/io/connect_in_memory.hpp"
#if __has_include("velora/io/input_source.hpp")
#include "velora/io/input_source.hpp"
#endif
