#pragma once

namespace QM
{
    // Status codes that travel engine -> processor latch -> editor.
    enum StatusCode : int
    {
        statusOk = 0,
        xrunsDetected = 0x5001,  // an engine was entered again while still busy
        bufferTooLarge = 0x5002, // host block longer than half the FFT size
        noSuitableFiles = 0x6000,
        notADirectory = 0x6001
    };
}
