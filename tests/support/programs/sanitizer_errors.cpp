// Commits the one sanitizer error its argument names ("leak", "use-after-free", "signed-overflow"),
// or none ("none"). Built only under the sanitizers, for the check that a report from a program a
// test runs fails that test (tests/cli/ExecutableTest.cpp).

#include <climits>
#include <new>
#include <string_view>
#include <thread>

namespace {

// Accessed through volatile, so the optimiser keeps every access as written.
void* volatile leaked = nullptr;

}  // namespace

int main(int argc, char** argv) {
    const std::string_view error = argc > 1 ? argv[1] : "";
    if (error == "leak") {
        // On a thread that ends: no copy of the pointer is left on a stack LeakSanitizer scans.
        std::thread([] {
            leaked = ::operator new(24);
            leaked = nullptr;
        }).join();
        return 0;
    }
    if (error == "use-after-free") {
        int* volatile value = new int(1);
        delete value;
        return *value;
    }
    if (error == "signed-overflow") {
        volatile int largest = INT_MAX;
        // Stored, so no compiler folds the sum into a comparison.
        volatile int sum = largest + 1;
        return sum == 0 ? 1 : 0;
    }
    return error == "none" ? 0 : 2;
}
