// bench_records.cpp - device records: reads by slot and by MAC, removal, state summary.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

// The gateway's logger writes to a console or file; here each message is only formatted,
// so the figures hold the library's own work and not the terminal's. Weak, so that a
// logger linked into the benchmark binary wins.
extern "C" __attribute__((weak)) void log_printf(int, const char *, int, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    benchmark::DoNotOptimize(text);
}
