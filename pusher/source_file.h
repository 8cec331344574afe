#pragma once
// The file pipeline: a media file played "loop_nums" times to the transfer.

#include "pusher/rspua.h"

bool rtsp_media_file_init(RSPUA* rua);
void* rtsp_media_file_thread(void* arg);
void rtsp_media_file_send(RSPUA* rua);

// Opens the agent's transfer; a failure is reported (once per distinct
// reason) and turned into a reconnect.
bool rtsp_media_open_transfer(RSPUA* rua, const char* who);

// The common end of every source thread: close the transfer, report the end
// and clear `source_thread`.
void rtsp_source_thread_end(RSPUA* rua, const char* who);
