#!/usr/bin/env python3
"""What the demo dictation's fixed wake-ups cost this machine with no work.

The helper wakes on a schedule it does not choose: the pointer detector's
tick every 80 ms, whose probe runs on a pool thread and answers on the main
thread; the main-thread heartbeat every 100 ms; the bubble's outline at
60 Hz while it animates; the paced sender's frame every 80 ms while
recording, handed from its thread to the network thread. This program
compiles a bare C++ peer that keeps that schedule over the demo's timeline
(12.5 s, recording from 2.0 s to 6.5 s) with three run loops (main, pool,
network) and empty tasks, runs it N times (3 by default) and prints the
median of its CPU (user + system) and context switches. On a machine where
a thread's wake from sleep is dear, this is the floor under the demo's CPU.

With --capture-rate HZ the schedule also keeps the capture's own wake-ups
while recording: the engine's render thread hands the tap one 1024-frame
buffer at a time at the input's sample rate, and the tap queues one
delivery per buffer on the fan-out's serial queue (a pool thread here).
Without it (or with 0) the program keeps the schedule above alone, as
earlier figures were taken.

usage: wake_schedule_floor.py [--runs N] [--capture-rate HZ]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

PEER_SOURCE = r'''
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

// A run loop: tasks posted from any thread, timers armed from its own.
class Loop {
 public:
  void post(Task task) {
    {
      std::lock_guard guard(lock_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  void at(Clock::time_point when, Task task) { timers_.emplace(when, std::move(task)); }
  void run(Clock::time_point end) {
    std::unique_lock guard(lock_);
    while (Clock::now() < end) {
      while (!tasks_.empty()) {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        guard.unlock();
        task();
        guard.lock();
      }
      const auto now = Clock::now();
      if (!timers_.empty() && timers_.begin()->first <= now) {
        Task task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        guard.unlock();
        task();
        guard.lock();
        continue;
      }
      const auto until = timers_.empty() ? end : std::min(end, timers_.begin()->first);
      ready_.wait_until(guard, until, [&] { return !tasks_.empty(); });
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, Task> timers_;
};

// Fires `tick` every `interval` from `first` until `last`, on `loop`.
void every(Loop& loop, Clock::time_point first, Clock::time_point last, Clock::duration interval, Task tick) {
  if (first >= last) return;
  loop.at(first, [&loop, first, last, interval, tick] {
    tick();
    every(loop, first + interval, last, interval, tick);
  });
}

int main(int argc, char** argv) {
  using namespace std::chrono;
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  // The microphone's sample rate; 0: no capture wake-ups.
  const double captureRate = argc > 2 ? std::atof(argv[2]) : 0.0;
  const auto seconds = [&](double s) { return duration_cast<Clock::duration>(duration<double>(s * scale)); };
  Loop mainLoop, pool, network;
  const auto start = Clock::now();
  const auto end = start + seconds(12.5);
  const auto recordingFrom = start + seconds(2.0), recordingTo = start + seconds(6.5);
  every(mainLoop, start + milliseconds(80), end, milliseconds(80),
        [&] { pool.post([&] { mainLoop.post([] {}); }); });
  every(mainLoop, start + milliseconds(100), end, milliseconds(100), [] {});
  every(mainLoop, recordingFrom, recordingTo, microseconds(16667), [] {});
  std::thread poolThread([&] {
    every(pool, recordingFrom, recordingTo, milliseconds(80), [&] { network.post([] {}); });
    pool.run(end);
  });
  std::thread networkThread([&] { network.run(end); });
  // The render thread wakes for each tap buffer and queues its delivery.
  Loop render;
  std::thread renderThread;
  if (captureRate > 0) {
    renderThread = std::thread([&] {
      const auto buffer = duration_cast<Clock::duration>(duration<double>(1024.0 / captureRate));
      every(render, recordingFrom, recordingTo, buffer, [&] { pool.post([] {}); });
      render.run(recordingTo);
    });
  }
  mainLoop.run(end);
  poolThread.join();
  networkThread.join();
  if (renderThread.joinable()) renderThread.join();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("{\"cpuSeconds\": %.6f, \"voluntarySwitches\": %ld, \"involuntarySwitches\": %ld}\n", cpu,
              usage.ru_nvcsw, usage.ru_nivcsw);
}
'''


def build_peer(folder):
    source = os.path.join(folder, "wake_schedule.cpp")
    program = os.path.join(folder, "wake_schedule")
    with open(source, "w") as out:
        out.write(PEER_SOURCE)
    subprocess.run(["c++", "-std=c++20", "-O2", "-pthread", "-o", program, source], check=True)
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="the timeline's length as a share of the demo's")
    parser.add_argument("--capture-rate", type=float, default=0.0,
                        help="the microphone's sample rate: keeps the capture's wake-ups too (0: not)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="rz-wakes-") as folder:
        program = build_peer(folder)
        runs = []
        for _ in range(args.runs):
            out = subprocess.run([program, str(args.scale), str(args.capture_rate)], check=True, capture_output=True,
                                 text=True).stdout
            runs.append(json.loads(out))
    cpu = [r["cpuSeconds"] * 1000 for r in runs]
    voluntary = [r["voluntarySwitches"] for r in runs]
    print(json.dumps({"cpuMilliseconds": round(statistics.median(cpu), 1),
                      "runs": [round(c, 1) for c in cpu],
                      "voluntarySwitches": int(statistics.median(voluntary))}))


if __name__ == "__main__":
    sys.exit(main())
