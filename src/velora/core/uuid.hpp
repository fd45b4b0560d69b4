#pragma once
// Random (version 4) UUIDs.

#include <string>

namespace velora {

// A new random UUID in its text form: lower-case hexadecimal in the 8-4-4-4-12 grouping.
std::string uuid4();

}  // namespace velora
