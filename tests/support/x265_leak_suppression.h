#pragma once
// libx265 keeps a few blocks of its frame filter after x265_encoder_close;
// the leak checker of sanitizer builds is told to ignore that library only.
// Include this in exactly one source file of a test program that encodes
// H.265.

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}
