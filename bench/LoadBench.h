#pragma once

// Time and memory of matrix loads: quillmere-bench --load prints
//   LOAD file_mb=… first_s=… again_s=… rebuild_s=… read_floor_s=… …
// for a 64 x 64 matrix of 24000-sample responses (two float WAVs in the temp folder).
// Returns the process exit status.
int runLoadBench();
