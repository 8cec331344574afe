#include "base/net_buf.h"

#include "base/log.h"

#include <cstdlib>

namespace {

// Created at start-up before any thread uses them, freed after all have ended.
PPSN_CTX* g_net_buf = nullptr;
PPSN_CTX* g_hdrv_buf = nullptr;

// True when `p` points anywhere into the pool's block, unit or not.
bool inside_block(const PPSN_CTX* pool, const void* p)
{
    const auto addr = reinterpret_cast<uintptr_t>(p);
    const auto begin = reinterpret_cast<uintptr_t>(pool->base);
    const uintptr_t end = begin + pool->high_offset + (pool->unit_size - sizeof(PPSN));
    return addr >= begin && addr < end;
}

} // namespace

bool sys_buf_init(uint32_t n) { return sys_buf_init(n, static_cast<uint64_t>(n) * 8); }

bool sys_buf_init(uint32_t n, uint64_t hdrv_count)
{
    if (!g_net_buf) {
        log_print(LL_INFO, "%s, num = %lu\r\n", "net_buf_init", static_cast<unsigned long>(n));
        g_net_buf = pps_ctx_fl_init(n, NET_BUF_SIZE, true);
        if (!g_net_buf) {
            log_print(LL_ERROR, "%s, net_buf_init failed!!!\r\n", "sys_buf_init");
            return false;
        }
    }
    if (!g_hdrv_buf) {
        const uint64_t count = hdrv_count;
        log_print(LL_INFO, "%s, num = %lu\r\n", "hdrv_buf_init", static_cast<unsigned long>(count));
        g_hdrv_buf = count > UINT32_MAX ? nullptr : pps_ctx_fl_init(static_cast<uint32_t>(count), sizeof(HDRV), true);
        if (!g_hdrv_buf) {
            log_print(LL_ERROR, "%s, hdrv_buf_init failed!!!\r\n", "sys_buf_init");
            return false;
        }
    }
    return true;
}

void sys_buf_deinit()
{
    pps_ctx_fl_free(g_net_buf);
    g_net_buf = nullptr;
    pps_ctx_fl_free(g_hdrv_buf);
    g_hdrv_buf = nullptr;
}

char* net_buf_get_idle() { return static_cast<char*>(pps_fl_pop(g_net_buf)); }

void net_buf_free(char* buf)
{
    if (!buf) {
        return;
    }
    if (g_net_buf && inside_block(g_net_buf, buf)) {
        // Never hand a pointer into the pool's block to free(), even a bad one.
        pps_fl_push_tail(g_net_buf, buf);
        return;
    }
    std::free(buf);
}

uint32_t net_buf_size() { return NET_BUF_SIZE; }

HDRV* hdrv_buf_get_idle() { return static_cast<HDRV*>(pps_fl_pop(g_hdrv_buf)); }

void hdrv_buf_free(HDRV* rec)
{
    if (!rec) {
        return;
    }
    if (!pps_safe_node(g_hdrv_buf, rec)) {
        log_print(LL_WARN, "%s, unit ptr error!!!\r\n", "hdrv_buf_free");
        return;
    }
    rec->header[0] = '\0';
    rec->value_string = nullptr;
    pps_fl_push(g_hdrv_buf, rec);
}

bool hdrv_ctx_ul_init(PPSN_CTX* list)
{
    if (!list) {
        return false;
    }
    *list = PPSN_CTX {};
    if (!g_hdrv_buf) {
        return false;
    }
    list->base = g_hdrv_buf->base;
    list->low_offset = g_hdrv_buf->low_offset;
    list->high_offset = g_hdrv_buf->high_offset;
    list->unit_size = g_hdrv_buf->unit_size;
    return true;
}

void hdrv_ctx_free(PPSN_CTX* list)
{
    if (!list || !list->base) {
        return;
    }
    // Take one record at a time: the lookup lock is not held while a record
    // is removed, so this also works on a list that has a lock of its own.
    for (uint32_t guard = list->node_count; guard > 0; --guard) {
        void* rec = pps_lookup_start(list);
        pps_lookup_end(list);
        if (!rec || !pps_ctx_ul_del(list, rec)) {
            break;
        }
        hdrv_buf_free(static_cast<HDRV*>(rec));
    }
}
