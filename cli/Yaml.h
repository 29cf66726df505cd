#pragma once

// yaml-cpp, included in one place. g++ 12 reports -Wdangling-pointer inside yaml-cpp 0.7's node
// lookup templates (a false positive on the library's own temporaries); the warning is silenced
// for those headers only, so our code is still checked.

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop
#else
#include <yaml-cpp/yaml.h>
#endif
