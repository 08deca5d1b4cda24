// The ring against its model over long random sequences of reads, partial writes, new and
// dropped outputs, outputs that become lossy and lossless again, loggers that go away, pipes
// set aside and loggers started late: the fuzz target's checks (ring_fuzz.cpp), fed
// from a fixed seed so that every run of the tests covers the same ground, and over the
// seed corpus beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern uint64_t ring_model_markers, ring_model_cut_markers, ring_model_lone_markers,
    ring_model_inside_landings;
extern uint64_t ring_model_tees, ring_model_catch_ups, ring_model_thefts;
extern uint64_t ring_model_set_asides, ring_model_restarts;

namespace {

TEST(RingModel, RandomSequences) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::mt19937 random(20261216);
  std::vector<uint8_t> operations;
  // RING_MODEL_RUNS sets how many: the long suite runs many more than the quick one.
  const char *runs_text = getenv("RING_MODEL_RUNS");
  int runs = runs_text != nullptr ? atoi(runs_text) : 1000;
  for (int run = 0; run < runs; run++) {
    operations.resize(16 + random() % 8192);
    for (uint8_t &byte : operations) byte = static_cast<uint8_t>(random());
    LLVMFuzzerTestOneInput(operations.data(), operations.size());
  }
  // The runs went through the lossy outputs' skips, not only around them.
  EXPECT_GT(ring_model_markers, 0u);
  EXPECT_GT(ring_model_cut_markers, 0u);
  EXPECT_GT(ring_model_lone_markers, 0u);
  EXPECT_GT(ring_model_inside_landings, 0u);
  printf("lossy outputs: %llu markers, %llu after a cut line, %llu alone after the end, %llu "
         "landings inside a line\n",
         static_cast<unsigned long long>(ring_model_markers),
         static_cast<unsigned long long>(ring_model_cut_markers),
         static_cast<unsigned long long>(ring_model_lone_markers),
         static_cast<unsigned long long>(ring_model_inside_landings));
  // The zero-copy step was taken in all its forms.
  EXPECT_GT(ring_model_tees, 0u);
  EXPECT_GT(ring_model_catch_ups, 0u);
  EXPECT_GT(ring_model_thefts, 0u);
  printf("zero-copy steps: %llu tees gave bytes, %llu reads caught up, %llu thefts\n",
         static_cast<unsigned long long>(ring_model_tees),
         static_cast<unsigned long long>(ring_model_catch_ups),
         static_cast<unsigned long long>(ring_model_thefts));
  // Pipes were set aside as the loop gives an output up, and loggers started late.
  EXPECT_GT(ring_model_set_asides, 0u);
  EXPECT_GT(ring_model_restarts, 0u);
  printf("%llu pipes set aside, %llu late starts\n",
         static_cast<unsigned long long>(ring_model_set_asides),
         static_cast<unsigned long long>(ring_model_restarts));
}

TEST(RingModel, SeedCorpus) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  DIR *dir = opendir(CORPUS);
  ASSERT_NE(dir, nullptr);
  int seeds = 0;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(std::string(CORPUS) + "/" + entry->d_name, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    seeds++;
  }
  closedir(dir);
  EXPECT_GT(seeds, 0);
}

}  // namespace
