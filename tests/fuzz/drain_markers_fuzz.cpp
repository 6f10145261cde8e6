// Both drain marker formats. Properties:
// - on any content both readers agree with a plain reference reading of the format (trimmed,
//   split at commas, a signed decimal 64-bit first piece, "true" exactly as second piece), and a
//   valid front marker reads as the same time in the container format, scaling;
// - the writers, at a clock time and flag taken from the input, write exactly "SECONDS,FLAG"
//   and "SECONDS", and the readers give back that time and flag.
// Markers are written in a sandbox root made at start-up, with a clock standing at the chosen
// time.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "drain/markers.h"
#include "fuzz_check.h"
#include "text/strings.h"

namespace {

class FixedClock : public kvar::Clock {
  public:
    time_point now() override { return now_; }
    void sleep(duration) override {}
    void set(int64_t seconds) { now_ = time_point(std::chrono::seconds(seconds)); }

  private:
    time_point now_{};
};

FixedClock fixedClock;
std::string sandbox;

std::optional<int64_t> referenceInt(std::string_view s) {
    bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::string digits = (negative ? "-" : "") + std::string(s);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

void checkReaders(std::string_view content) {
    std::string_view rest = kvar::trimSpace(content);
    size_t comma = rest.find(',');
    std::optional<int64_t> ts = referenceInt(rest.substr(0, comma));
    bool migration = false;
    if (comma != std::string_view::npos) {
        std::string_view second = rest.substr(comma + 1);
        migration = second.substr(0, second.find(',')) == "true";
    }
    kvar::ContainerDrainInfo c = kvar::parseContainerDrainMarker(content);
    FUZZ_CHECK(c.Valid == ts.has_value());
    FUZZ_CHECK(c.Timestamp == (ts ? *ts : 0));
    FUZZ_CHECK(c.Migration == (ts && migration));

    std::optional<int64_t> front = referenceInt(rest);
    kvar::AngieDrainInfo a = kvar::parseAngieDrainMarker(content);
    FUZZ_CHECK(a.Valid == front.has_value());
    FUZZ_CHECK(a.Timestamp == (front ? *front : 0));
    if (a.Valid) {
        FUZZ_CHECK(c.Valid && c.Timestamp == a.Timestamp && !c.Migration);
    }
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void checkWriters(const uint8_t* data, size_t size) {
    if (size < 9) return;
    int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    // The clock counts nanoseconds in 64 bits, so its seconds stay within about 292 years.
    int64_t seconds = raw % 9'000'000'000;
    bool migration = (data[8] & 1) != 0;
    fixedClock.set(seconds);

    FUZZ_CHECK(!kvar::markContainerForDrain("kvar_fuzz_001", migration));
    FUZZ_CHECK(fileText(kvar::containerDrainMarkerPath("kvar_fuzz_001")) ==
               std::to_string(seconds) + (migration ? ",true" : ",false"));
    kvar::ContainerDrainInfo c = kvar::getContainerDrainInfo("kvar_fuzz_001");
    FUZZ_CHECK(c.Valid && c.Timestamp == seconds && c.Migration == migration);

    FUZZ_CHECK(!kvar::markAngieConfigForDrain("fuzz"));
    FUZZ_CHECK(fileText(kvar::angieDrainMarkerPath("fuzz")) == std::to_string(seconds));
    kvar::AngieDrainInfo a = kvar::getAngieConfigDrainTimestamp("fuzz");
    FUZZ_CHECK(a.Valid && a.Timestamp == seconds);
}

void removeSandbox() {
    ::unlink(kvar::containerDrainMarkerPath("kvar_fuzz_001").c_str());
    ::unlink(kvar::angieDrainMarkerPath("fuzz").c_str());
    ::rmdir((sandbox + "/tmp").c_str());
    ::rmdir(sandbox.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvar::fuzz::quietLog();
    char dir[] = "/tmp/kvar-drain-fuzz.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    sandbox = dir;
    if (::mkdir((sandbox + "/tmp").c_str(), 0700) != 0) std::abort();
    ::setenv("KVAR_ROOT", sandbox.c_str(), 1);
    kvar::setClock(&fixedClock);
    std::atexit(removeSandbox);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkReaders(std::string_view(reinterpret_cast<const char*>(data), size));
    checkWriters(data, size);
    return 0;
}
