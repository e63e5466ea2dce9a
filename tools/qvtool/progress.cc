#include "progress.h"

#include "os.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <chrono>
#include <cstdio>

namespace qvtool {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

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

double Progress::rate(const std::deque<Point>& points, double now) {
  if (points.size() < 2 || now - points.front().seconds < kWarmUpSeconds) return 0;
  // The oldest point within the window, or the last one before it.
  size_t from = 0;
  while (from + 1 < points.size() && now - points[from + 1].seconds >= kWindowSeconds) ++from;
  const Point& first = points[from];
  const Point& last = points.back();
  const double span = now - first.seconds;
  if (span <= 0 || last.bytes <= first.bytes) return 0;
  return static_cast<double>(last.bytes - first.bytes) / span;
}

Progress::Progress(std::string label, long long total)
    : label_(std::move(label)),
      total_(total),
      enabled_(os::isTerminal(os::kStandardError)),
      startTicks_(QvRtosAbstractionTime_getTicks64()) {
  if (enabled_) drawer_ = std::thread([this] { drawLoop(); });
}

Progress::~Progress() {
  if (drawer_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    drawer_.join();
  }
  if (!enabled_) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (bytes_ > 0) draw(true);
  if (drawn_) std::fputc('\n', stderr);
}

void Progress::callback(unsigned long long bytes, void* data) {
  static_cast<Progress*>(data)->update(bytes);
}

double Progress::elapsed() const {
  return static_cast<double>(QvRtosAbstractionTime_getTicks64() - startTicks_) /
         static_cast<double>(QvRtosAbstractionTime_getTicksPerSec());
}

void Progress::update(unsigned long long bytes) {
  if (!enabled_) return;
  const double now = elapsed();
  std::lock_guard<std::mutex> hold(mutex_);
  bytes_ = bytes;
  // Points a tenth of a second apart are enough for the window.
  if (points_.empty() || now - points_.back().seconds >= 0.1) {
    points_.push_back({now, bytes});
  } else {
    points_.back().bytes = bytes;
  }
  while (points_.size() > 2 && now - points_[1].seconds > kWindowSeconds) points_.pop_front();
}

void Progress::drawLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!done_) {
    wake_.wait_for(hold, kRedrawInterval);
    if (done_) break;
    // A still rate ages: redraw when bytes moved or a rate is on screen.
    if (bytes_ != drawnBytes_ || (drawn_ && total_ >= 0)) draw(false);
  }
}

void Progress::draw(bool last) {
  const double now = elapsed();
  drawnBytes_ = bytes_;
  const double bytes = static_cast<double>(bytes_);
  // At the end the whole transfer's average; while it runs the recent rate.
  const double shownRate = last ? (now > 0 ? bytes / now : 0) : rate(points_, now);
  std::string line = label_ + "  " + byteText(bytes);
  if (total_ >= 0) {
    line += " / " + byteText(static_cast<double>(total_));
    const double fraction = total_ > 0 ? bytes / static_cast<double>(total_) : 1.0;
    char percent[16];
    std::snprintf(percent, sizeof percent, "  %3.0f%%", fraction > 1 ? 100.0 : fraction * 100);
    line += percent;
  }
  line += shownRate > 0 ? "  " + byteText(shownRate) + "/s" : "  --.- KiB/s";
  if (last) {
    line += "  " + clock(now);
  } else if (total_ >= 0 && shownRate > 0 && static_cast<double>(total_) > bytes) {
    line += "  " + clock((static_cast<double>(total_) - bytes) / shownRate) + " left";
  }
  const auto width = static_cast<size_t>(os::terminalWidth(os::kStandardError) - 1);
  if (line.size() > width) line.resize(width);
  line.resize(width, ' ');
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace qvtool
