#pragma once
// velora's version. CMakeLists.txt reads it from here into project(VERSION ...), so the version
// the installed CMake package carries (and find_package(velora <version>) checks) and this text
// are one and the same.

#define VELORA_VERSION "0.1.0"
