#pragma once

#include <sndfile.h>

#include <string>

// One suitable impulse-response file found by the editor's folder scan.
struct MatrixFileInfo
{
    std::string name; // file name without extension (UTF-8): the item text and lookup key
    std::string path; // full path (UTF-8)
    SF_INFO info {};  // the format record read by the scan
};
