#pragma once

// Cycles around engine switches, paced in real time: quillmere-bench --switch prints
//   SWITCH switches=… blocks=… over_budget=… p99_ms=… max_ms=… faults_in_cycles=…
// for a 64 x 64 matrix of 24000-sample responses (or `responseLength`) at N 4096 with
// 512-sample blocks, a new load every second for 30 s and one FFT size change. Without
// `switches` the same matrix plays for 30 s and the line starts with STEADY: the baseline
// the switches are measured against. Returns the process exit status.
int runSwitchBench (int responseLength, bool switches);
