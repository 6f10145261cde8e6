// Benchmarks of the config text toolkit.
//
// Digest throughput shows as bytes_per_second. To time one digest of a file of your own (for
// example next to `sha256sum FILE` under /usr/bin/time -v):
//   KVAR_BENCH_HASH_FILE=/tmp/big.bin text_bench --benchmark_filter=GetFileHash/env

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "text/domains.h"
#include "text/file_hash.h"
#include "text/markup.h"

namespace kvar {
namespace {

// ---- parseCustomServerBlocks ----------------------------------------------------------------

std::string textWithBlocks(int64_t blocks) {
    // These two directives stand outside any block, so textWithBlocks(0) still gives the parser
    // plain text to read, just no tag.
    std::string text = "client_max_body_size 10m;\nproxy_read_timeout 60s;\n";
    for (int64_t i = 0; i < blocks; ++i) {
        // The port cycles through 8443 to 8542 while the s-number stays unique: blocks 0 and 100
        // both use 8443 but name s0.a.tld and s100.a.tld. The body has braces of its own, so a
        // block holds nested directives and not just flat lines.
        text += "[SERVER_BLOCK:" + std::to_string(8443 + i % 100) + ":s" + std::to_string(i) +
                ".a.tld: www.s" + std::to_string(i) + ".a_b.tld]\n" +
                "    location /api/ {\n        ssl_client_certificate /etc/ssl/certs/ca.pem;\n"
                "        return 404;\n    }\n[/SERVER_BLOCK]\n";
    }
    return text;
}

void BM_ParseCustomServerBlocks(benchmark::State& state) {
    const std::string text = textWithBlocks(state.range(0));
    for (auto _ : state) {
        auto blocks = parseCustomServerBlocks(text, true);
        benchmark::DoNotOptimize(blocks);
    }
    // Bytes are counted over the whole input, directives outside the blocks included, so rates can
    // be compared across block counts.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCustomServerBlocks)->Arg(0)->Arg(1)->Arg(100)->Arg(5000);

// A megabyte of directives: inside one block, after an unclosed tag, and without any tag.
std::string megabyte() {
    // Whole lines are appended until the size reaches 1 MiB, so the result overshoots a little:
    // 22311 lines of 47 bytes make 1048617 bytes, and no directive is cut in half.
    std::string body;
    while (body.size() < (1u << 20)) body += "proxy_set_header X-Forwarded-For $remote_addr;\n";
    return body;
}

void BM_ParseMegabyte(benchmark::State& state) {
    const std::string body = megabyte();
    std::string text;
    // The benchmark argument selects the shape of the text, not its size. The shapes share one
    // body, so their rates differ by how the tags are handled.
    switch (state.range(0)) {
        case 0:
            text = body;
            break;
        case 1:
            text = "[SERVER_BLOCK:443:big.tld]\n" + body + "[/SERVER_BLOCK]\n";
            break;
        // This text is the one of case 1 without its closing tag line, 16 bytes shorter.
        default:
            text = "[SERVER_BLOCK:443:big.tld]\n" + body;
            break;
    }
    for (auto _ : state) {
        auto blocks = parseCustomServerBlocks(text, false);
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 0 ? "no tag" : state.range(0) == 1 ? "one block" : "unclosed");
}
BENCHMARK(BM_ParseMegabyte)->Arg(0)->Arg(1)->Arg(2);

void BM_StripServerBlocks(benchmark::State& state) {
    // The input comes from the same generator as in BM_ParseCustomServerBlocks, so at 1 and 5000
    // blocks the two benchmarks work on identical text.
    const std::string text = textWithBlocks(state.range(0));
    for (auto _ : state) {
        auto out = stripServerBlocks(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripServerBlocks)->Arg(1)->Arg(5000);

// ---- processDomainsWithWWW ------------------------------------------------------------------

void BM_ProcessDomainsWithWWW(benchmark::State& state) {
    std::vector<std::string> domains;
    for (int64_t i = 0; i < state.range(0); ++i) {
        std::string d = "shop" + std::to_string(i) + ".example-client.tld";
        if (i % 4 == 1) d = "www." + d;
        if (i % 4 == 2) d = "*." + d;
        domains.push_back(d);
    }
    for (auto _ : state) {
        auto out = processDomainsWithWWW(domains);
        benchmark::DoNotOptimize(out);
    }
    // Items are the domains passed in, whatever the number of names that come out.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProcessDomainsWithWWW)->Arg(1)->Arg(4)->Arg(32)->Arg(1000);

// ---- getFileHash ----------------------------------------------------------------------------

// A file of `bytes` pseudo-random bytes in the temporary directory, removed at exit.
class TempFile {
  public:
    // The process id keeps parallel runs apart and the size separates files within one run. Two
    // live objects of the same size would share a path, and the first one destroyed would remove
    // the file under the other.
    explicit TempFile(int64_t bytes) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("kvar-text-bench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes)))
                    .string();
        std::ofstream out(path_, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        // The seed must not be zero, because the xorshift steps below map zero to zero and would
        // fill the chunk with zero bytes. Being fixed, it also gives a file of a given size the
        // same content, and so the same digest, in every run.
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (char& c : chunk) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        // The one chunk is written again and again, so 64 MiB is the same mebibyte 64 times. For
        // 4096 bytes a single write takes the first 4096 bytes, then left drops to -1044480 and
        // the loop ends.
        for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(chunk.size())) {
            out.write(chunk.data(), std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void hashLoop(benchmark::State& state, const std::string& path) {
    // The size is read once, before the timed loop, and later turns the iteration count into
    // bytes.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    std::string last;
    for (auto _ : state) {
        auto digest = getFileHash(path);
        if (!digest) {
            // After SkipWithError the function has to leave the loop itself; returning here also
            // skips the byte count and the label, which would describe a digest that was not made.
            state.SkipWithError(digest.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(digest);
        last = std::move(*digest);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.SetLabel(last);  // to compare with `sha256sum` of the same file
}

void BM_GetFileHash(benchmark::State& state) {
    // The file is written before the loop in hashLoop starts, so making it is not timed, and it is
    // removed when this call returns.
    TempFile file(state.range(0));
    hashLoop(state, file.path());
}
BENCHMARK(BM_GetFileHash)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_GetStringHash(benchmark::State& state) {
    // The text is already in memory, and its sizes match the two smaller ones of BM_GetFileHash,
    // so comparing the two shows what reading a file adds.
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto digest = getStringHash(text);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetStringHash)->Arg(4 << 10)->Arg(1 << 20);

// One digest of the file named by KVAR_BENCH_HASH_FILE, exactly once, for whole-process timing.
const bool kEnvFileRegistered = [] {
    // This runs while the program's globals are initialised, so the benchmark is registered before
    // main starts.
    const char* path = std::getenv("KVAR_BENCH_HASH_FILE");
    if (path == nullptr || *path == '\0') return false;
    // The lambda keeps its own copy of the path, since it runs long after this initialiser has
    // returned. A single iteration stops the library from repeating the digest to get a steadier
    // time.
    benchmark::RegisterBenchmark("BM_GetFileHash/env",
                                 [p = std::string(path)](benchmark::State& s) { hashLoop(s, p); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace kvar
