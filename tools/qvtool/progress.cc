#include "progress.h"

#include "os.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>


#include <cstdio>

namespace qvtool {
namespace {

double seconds(uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(QvRtosAbstractionTime_getTicksPerSec());
}

std::string clock(double secondsLeft) {
  const auto whole = static_cast<unsigned long long>(secondsLeft + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string byteText(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

Progress::Progress(std::string label, long long total)
    : label_(std::move(label)),
      total_(total),
      enabled_(os::isTerminal(os::kStandardError)),
      startTicks_(QvRtosAbstractionTime_getTicks64()) {}

Progress::~Progress() {
  if (enabled_ && bytes_ > 0) draw(true);
  if (drawn_) std::fputc('\n', stderr);
}

void Progress::callback(unsigned long long bytes, void* data) {
  static_cast<Progress*>(data)->update(bytes);
}

void Progress::update(unsigned long long bytes) {
  bytes_ = bytes;
  if (!enabled_) return;
  const uint64_t now = QvRtosAbstractionTime_getTicks64();
  if (drawn_ && now - lastDrawTicks_ < QvRtosAbstractionTime_getTicksPerSec() / 10) return;
  lastDrawTicks_ = now;
  draw(false);
}

void Progress::draw(bool last) {
  const double elapsed = seconds(QvRtosAbstractionTime_getTicks64() - startTicks_);
  const double rate = elapsed > 0 ? static_cast<double>(bytes_) / elapsed : 0;
  std::string line = label_ + "  " + byteText(static_cast<double>(bytes_));
  if (total_ >= 0) {
    line += " / " + byteText(static_cast<double>(total_));
    const double fraction =
        total_ > 0 ? static_cast<double>(bytes_) / static_cast<double>(total_) : 1.0;
    char percent[16];
    std::snprintf(percent, sizeof percent, "  %3.0f%%", fraction > 1 ? 100.0 : fraction * 100);
    line += percent;
  }
  line += "  " + byteText(rate) + "/s";
  if (last) {
    line += "  " + clock(elapsed);
  } else if (total_ >= 0 && rate > 0 && static_cast<double>(total_) > static_cast<double>(bytes_)) {
    line += "  " + clock((static_cast<double>(total_) - static_cast<double>(bytes_)) / rate) +
            " left";
  }
  const auto width = static_cast<size_t>(os::terminalWidth(os::kStandardError) - 1);
  if (line.size() > width) line.resize(width);
  line.resize(width, ' ');
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace qvtool
