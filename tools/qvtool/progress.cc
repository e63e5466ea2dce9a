#include "progress.h"

#include "os.h"

#include <QvErrorHandling/QvNRtosAbstraction.h>

#include <algorithm>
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
  if (points.size() < 2 || now < kWarmUpSeconds) return 0;
  // The oldest point within the window, or the last one before it.
  size_t from = 0;
  while (from + 1 < points.size() && now - points[from + 1].seconds >= kWindowSeconds) ++from;
  const Point& first = points[from];
  const Point& last = points.back();
  const double span = now - first.seconds;
  if (span <= 0 || last.bytes <= first.bytes) return 0;
  return static_cast<double>(last.bytes - first.bytes) / span;
}

Progress::Progress(std::string label, long long total, Pending pending)
    : label_(std::move(label)),
      total_(total),
      pending_(std::move(pending)),
      enabled_(os::isTerminal(os::kStandardError)),
      startTicks_(QvRtosAbstractionTime_getTicks64()) {
  points_.push_back({0, 0});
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
  // The transfer is over: what was handed over has moved.
  moved_ = bytes_;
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
  std::lock_guard<std::mutex> hold(mutex_);
  bytes_ = bytes;
}

void Progress::sample() {
  const unsigned long long pending = pending_ ? std::min(pending_(), bytes_) : 0;
  moved_ = std::max(moved_, bytes_ - pending);
  const double now = elapsed();
  if ( points_.back().bytes != moved_ || now - points_.back().seconds >= 0.5) {
    points_.push_back({now, moved_});
  }
  while (points_.size() > 2 && now - points_[1].seconds > kWindowSeconds) points_.pop_front();
}

void Progress::drawLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!done_) {
    wake_.wait_for(hold, kRedrawInterval);
    if (done_) break;
    sample();
    // A still rate ages: redraw when bytes moved or a rate is on screen.
    if (moved_ != drawnBytes_ || (drawn_ && total_ >= 0)) draw(false);
  }
}

void Progress::draw(bool last) {
  const double now = elapsed();
  drawnBytes_ = moved_;
  const double bytes = static_cast<double>(moved_);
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
  } else if (total_ >= 0 && static_cast<double>(total_) <= bytes) {
    line += "  waiting for the server";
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
