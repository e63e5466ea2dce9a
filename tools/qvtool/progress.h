// A progress bar for transfers on standard error: bytes, the transfer's
// rate and time left. Silent unless standard error is a terminal.
#ifndef QVTOOL_PROGRESS_H
#define QVTOOL_PROGRESS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvtool {

class Progress {
 public:
  // Of the bytes handed over so far, how many the peer has not yet
  // acknowledged (an upload's socket queue); called on the drawing thread.
  using Pending = std::function<unsigned long long()>;

  // total -1: unknown (no percentage, no time left). Without pending every
  // byte handed over counts as moved.
  Progress(std::string label, long long total, Pending pending = {});
  // Draws the final state and ends the line when a bar was drawn.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(unsigned long long bytes);
  // For QvFTProgressCallback: data is the Progress.
  static void callback(unsigned long long bytes, void* data);

  // The rate of a series of (seconds, bytes moved) points, the first the
  // start (0, 0): bytes per second over the last kWindowSeconds, once the
  // transfer has run kWarmUpSeconds (before that 0), so that one burst
  // (a socket buffer filling) is spread over the window, not shown as a rate.
  struct Point {
    double seconds;
    unsigned long long bytes;
  };
  static double rate(const std::deque<Point>& points, double now);
  static constexpr double kWindowSeconds = 3.0;
  static constexpr double kWarmUpSeconds = 1.0;

 private:
  // Samples and redraws a few times a second: the drawer also shows the
  // end of a burst, which no later update would draw, and an upload's
  // queue draining after the last byte was handed over.
  void drawLoop();
  void sample();
  void draw(bool last);
  double elapsed() const;

  std::string label_;
  long long total_;
  Pending pending_;
  bool enabled_;
  bool drawn_ = false;
  uint64_t startTicks_;

  // Guards what follows: the transfer's thread updates, the drawer reads.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  unsigned long long bytes_ = 0;      // handed over
  unsigned long long moved_ = 0;      // acknowledged, as last sampled
  unsigned long long drawnBytes_ = 0;
  std::deque<Point> points_;
  std::thread drawer_;
};

// "1.5 MiB" and the like.
std::string byteText(double bytes);

}  // namespace qvtool

#endif
