// Runs a fuzz target once over every file of the folders (or files) named on the command line,
// so a build without libFuzzer still replays the saved corpus as a plain test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

namespace
{

std::vector<fs::path> inputsOf(const fs::path &arg)
{
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
        for (const fs::directory_entry &e : fs::directory_iterator(arg)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
    } else if (fs::is_regular_file(arg)) {
        files.push_back(arg);
    }
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder or file>...\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    int runs = 0;
    double slowestMs = 0;
    std::string slowest;
    for (int a = 1; a < argc; ++a) {
        const std::vector<fs::path> files = inputsOf(argv[a]);
        if (files.empty()) {
            // A corpus that went missing must not pass as a clean run.
            std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[a]);
            return 1;
        }
        for (const fs::path &p : files) {
            std::ifstream in(p, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            // Named first, so the input that aborts is the last one printed.
            std::fprintf(stderr, "running %s (%zu bytes)\n", p.c_str(), data.size());
            const Clock::time_point start = Clock::now();
            LLVMFuzzerTestOneInput(data.data(), data.size());
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (ms > slowestMs) {
                slowestMs = ms;
                slowest = p.filename().string();
            }
            ++runs;
        }
    }
    std::printf("%d inputs, all passed; slowest %s took %.2f ms\n", runs, slowest.c_str(),
                slowestMs);
    return 0;
}
