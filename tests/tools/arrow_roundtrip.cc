// Test tool: reads an Arrow IPC stream file and writes every batch again with
// serialize_batch_to_ipc. Output on stdout: for each batch an 8-byte little-endian length, then
// that chunk. Exit status 1 with the reason on stderr when the stream does not read.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: arrow_roundtrip <stream.arrows>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto batches = kdb::arrow::read_ipc_stream(bytes);
  if (!batches.ok()) {
    std::fprintf(stderr, "%s\n", batches.error().reason.c_str());
    return 1;
  }
  for (auto& b : *batches) {
    auto chunk = kdb::arrow::serialize_batch_to_ipc(b);
    if (!chunk.ok()) {
      std::fprintf(stderr, "%s\n", chunk.error().reason.c_str());
      return 1;
    }
    uint64_t n = chunk->size();
    std::fwrite(&n, 8, 1, stdout);
    std::fwrite(chunk->data(), 1, chunk->size(), stdout);
  }
  return 0;
}
