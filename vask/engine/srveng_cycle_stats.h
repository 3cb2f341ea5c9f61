#pragma once
// The server cycle's pass statistics: passes per second and the busy share of the cycle.
// Passes of a busy server take well under a millisecond, so time is counted in microseconds
// of the monotonic clock; counted in whole milliseconds per pass, such passes added nothing
// and the idle time outgrew the cycle time.

struct CycleWindowResult {
    bool closed = false;  // a second is full: the figures below are new
    int passes = 0;       // passes in that second
    int busyPercent = 0;  // 0..100
};

class CyclePassStatistics {
public:
    // One pass ended at nowUs (monotonic microseconds) after its poll waited idleUs.
    CycleWindowResult addPass(long long nowUs, long long idleUs);
    // Marks the start of the first pass; later calls leave the mark alone.
    void begin(long long nowUs);

private:
    long long markUs_ = -1;
    long long cycleUs_ = 0;
    long long idleUs_ = 0;
    int passes_ = 0;
};
