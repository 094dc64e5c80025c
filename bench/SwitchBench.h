#pragma once

#include "BenchMatrixFile.h"

// Cycles around engine switches, paced in real time: quillmere-bench --switch prints
//   SWITCH switches=… blocks=… over_budget=… p99_ms=… max_ms=… faults_in_cycles=…
//          heard_ms_p50=… heard_ms_max=… unheard=…
// for a 64 x 64 matrix of 24000-sample responses (or `responseLength`) at N 4096 with
// 512-sample blocks, a new load every second for 30 s and one FFT size change. Without
// `switches` the same matrix plays for 30 s and the line starts with STEADY: the baseline
// the switches are measured against. `instances` pairs play at once, each from its own host
// thread, loaded in turn by one loader. Returns the process exit status.
struct SwitchBenchOptions
{
    int responseLength = QM::Bench::matrixResponseLength;
    bool switches = true;
    bool callerRealtime = true; // the host threads run SCHED_FIFO, else SCHED_OTHER
    int instances = 1;
};

int runSwitchBench (const SwitchBenchOptions& options);
