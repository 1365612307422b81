// Runs a fuzz target without libFuzzer: every file of an optional seed directory, then a
// fixed number of seeded random inputs, half of them mutations of the seeds. Deterministic,
// so a failure reproduces with the same arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// The linked fuzz target defines this; its return value is ignored here, so a target reports
// failure by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> readSeeds(const char* dir) {
  std::vector<std::vector<uint8_t>> seeds;
  if (dir == nullptr) return seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only regular files directly in the directory become seeds; subdirectories are not entered.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Takes the seed by value, so the edits leave the stored one unchanged for later runs. Edits build
// on one another: one may truncate the input to nothing and the next insert into the empty result,
// which is why each case allows for an empty input.
std::vector<uint8_t> mutate(std::vector<uint8_t> input, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:
        if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(rng());
        break;
      case 1:
        input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                     static_cast<uint8_t>(rng()));
        break;
      case 2:
        if (!input.empty()) input.erase(input.begin() + static_cast<long>(rng() % input.size()));
        break;
      default:
        if (!input.empty()) input.resize(rng() % input.size());
        break;
    }
  }
  return input;
}

std::vector<uint8_t> randomInput(std::mt19937_64& rng) {
  std::vector<uint8_t> input(rng() % 4096);
  for (auto& byte : input) byte = static_cast<uint8_t>(rng());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 runs, so only the seeds are tried.
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const auto seeds = readSeeds(argc > 2 ? argv[2] : nullptr);
  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  std::mt19937_64 rng(0xC0FFEE);
  for (long i = 0; i < runs; ++i) {
    // With seeds, even rounds mutate one and odd rounds are random. Without seeds, the first test
    // also keeps the modulo below from dividing by zero.
    const bool fromSeed = !seeds.empty() && (i % 2 == 0);
    const auto input = fromSeed ? mutate(seeds[rng() % seeds.size()], rng) : randomInput(rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs, %zu seeds: no crash\n", runs, seeds.size());
  return 0;
}
