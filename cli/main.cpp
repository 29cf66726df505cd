// The kavrel executable: the arguments and the console handed to the entry point.

#include "cli/EntryPoint.h"
#include "cli/ProcessSignals.h"

#include <iostream>
#include <locale>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    kavrel::cli::ProcessSignals::Install();
    // Number and date formatting is the classic locale's whatever the environment says.
    std::locale::global(std::locale::classic());
    std::vector<std::string> arguments;
    arguments.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const int code = kavrel::cli::EntryPoint::Main(arguments, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
