// A progress bar for transfers on standard error: bytes, the transfer's
// rate and time left. Silent unless standard error is a terminal.
#ifndef QVTOOL_PROGRESS_H
#define QVTOOL_PROGRESS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace qvtool {

class Progress {
 public:
  // total -1: unknown (no percentage, no time left).
  Progress(std::string label, long long total);
  // Draws the final state and ends the line when a bar was drawn.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(unsigned long long bytes);
  // For QvFTProgressCallback: data is the Progress.
  static void callback(unsigned long long bytes, void* data);

  // The rate of a series of (seconds, bytes) points: bytes per second over
  // the last kWindowSeconds, once the transfer has run kWarmUpSeconds
  // (before that, and without progress, 0). The first point's bytes left
  // at once (a socket buffer filling) and are not part of any rate.
  struct Point {
    double seconds;
    unsigned long long bytes;
  };
  static double rate(const std::deque<Point>& points, double now);
  static constexpr double kWindowSeconds = 3.0;
  static constexpr double kWarmUpSeconds = 1.0;

 private:
  // Redraws a few times a second while bytes move; the drawer also shows
  // the end of a burst, which no later update would draw.
  void drawLoop();
  void draw(bool last);
  double elapsed() const;

  std::string label_;
  long long total_;
  bool enabled_;
  bool drawn_ = false;
  uint64_t startTicks_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  unsigned long long bytes_ = 0;
  unsigned long long drawnBytes_ = 0;
  std::deque<Point> points_;
  std::thread drawer_;
};

// "1.5 MiB" and the like.
std::string byteText(double bytes);

}  // namespace qvtool

#endif
