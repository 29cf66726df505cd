#pragma once

// The frame of the build-time programs that emit C++ units for the differentials: an output
// directory made on demand, units rewritten only when their text changes (so the build recompiles
// just what the emitter changed), and every failure reported as one line and exit code 1.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavrel::testing::codegen {

inline void WriteIfChanged(const std::filesystem::path& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream existing;
            existing << in.rdbuf();
            if (existing.str() == text) return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Makes `directory`, then runs `generate(directory)`; returns the process exit code.
template <class Generate>
int RunUnitGenerator(std::string_view program, const std::filesystem::path& directory, Generate generate) {
    try {
        std::filesystem::create_directories(directory);
        generate(directory);
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace kavrel::testing::codegen
