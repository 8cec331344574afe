#pragma once
// The process-wide buffer pools shared by the RTSP and HTTP message layers:
// net_buf (2048-byte text buffers) and hdrv_buf (HDRV header-line records).
// Both are created together by sys_buf_init and have their own lock.

#include "base/hdrv.h"
#include "base/pps.h"

#include <cstdint>

constexpr uint32_t NET_BUF_SIZE = 2048;

// Creates net_buf with n units and hdrv_buf with 8 × n units; a pool that
// already exists is kept. False when a pool cannot be created.
bool sys_buf_init(uint32_t n);
// The same with hdrv_buf at `hdrv_count` units: a process whose messages may
// hold many lines sizes it from its message records and their line bound.
bool sys_buf_init(uint32_t n, uint64_t hdrv_count);
void sys_buf_deinit();

char* net_buf_get_idle();
// A pool buffer goes back to the pool; any other pointer (a heap buffer that
// replaced a pool buffer) is released with free().
void net_buf_free(char* buf);
uint32_t net_buf_size();

HDRV* hdrv_buf_get_idle();
// Empties the record (no name, no value) and returns it to the pool.
void hdrv_buf_free(HDRV* rec);

// Makes `list` (a context embedded in the caller's record) an empty used list
// over the hdrv_buf block, without a lock. False when hdrv_buf does not exist.
bool hdrv_ctx_ul_init(PPSN_CTX* list);
// Gives every record of the used list back to hdrv_buf; the list ends empty.
void hdrv_ctx_free(PPSN_CTX* list);
