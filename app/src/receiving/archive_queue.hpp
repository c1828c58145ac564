// archive_queue: the history copies a step opened, sealed into the device's pending queue in
// batches before the sessions are saved, and their upload to the account's archive, one request
// per batch, each batch claimed by one upload at a time and removed only once accepted.
//
//   co_await upload_queued_archive(backend, ctx);   // also run by the outbox flush
#pragma once

#include "orvanta/lib.hpp"

namespace orvanta {

// upload_queued_archive sends the history copies that receive steps of this device left queued
// (their upload failed or never ran); the outbox flush runs it as well.
asio::awaitable<void> upload_queued_archive(Backend& backend, SessionContext ctx);

}  // namespace orvanta
