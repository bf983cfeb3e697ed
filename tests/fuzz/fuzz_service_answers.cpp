// The service's JSON answers: upload, pipeline status, one source, a page of the source list.
#include "FuzzSupport.h"
#include "JsonMutator.h"

#include "service/PipelineStatus.h"
#include "service/SourceDetail.h"
#include "service/SourceListResponse.h"
#include "service/UploadResult.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace harkwell;
using namespace harkwell::fuzz;

// The seeds mix the field names and status words of all four answers, so a single input can
// satisfy several decoders at once.
HARKWELL_JSON_MUTATOR({"status", "task_id", "cache_key", "message", "title", "transcription", "model", "duration", "word_count",
    "success", "result", "text", "original_filename", "language", "llm_title", "llm_summary", "files", "count", "has_more",
    "next_cursor", "timestamp", "created_at", "is_deleted", "queued", "processing", "completed", "done", "failed", "paywalled",
    "duplicate_upload", "error", "plan", "device_code", "user_code", "verification_url", "interval", "expires_in", "token",
    "scopes", "device_id", "authorization_pending", "approved"})

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = bytesOf(data, size);
    // Every decoder below sees the same bytes. When the input is not a JSON object, the object is
    // empty and every field read from it is empty.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonObject object = document.object();

    // Each block runs only when its decoder accepts the input; a rejection asserts nothing.
    if (const auto upload = UploadResult::fromJson(bytes))
        HARKWELL_FUZZ_CHECK(object.value(QStringLiteral("status")).toString() == upload->status);
    if (const auto status = PipelineStatus::fromJson(bytes); status && status->transcription) {
        const auto& stage = *status->transcription;
        // A duration, when one is present, must be finite: it must be neither NaN nor infinite.
        HARKWELL_FUZZ_CHECK(!stage.duration || std::isfinite(*stage.duration));
    }
    if (const auto detail = SourceDetail::fromJson(bytes)) {
        HARKWELL_FUZZ_CHECK(object.value(QStringLiteral("cache_key")).toString() == detail->cache_key);
        HARKWELL_FUZZ_CHECK(!detail->result.duration || std::isfinite(*detail->result.duration));
    }
    if (const auto page = SourceListResponse::fromJson(bytes)) {
        const QJsonArray files = object.value(QStringLiteral("files")).toArray();
        // The page keeps every entry in order. It has the same count as the input's array, and
        // each entry has the cache key found at the same index.
        HARKWELL_FUZZ_CHECK(page->files.size() == files.size());
        for (qsizetype i = 0; i < files.size(); ++i)
            HARKWELL_FUZZ_CHECK(page->files[i].cache_key == files[i].toObject().value(QStringLiteral("cache_key")).toString());
        // A cursor may be present only when the input's field is a JSON string, so a number, a
        // null or an absent field must not turn into one.
        HARKWELL_FUZZ_CHECK(!page->next_cursor || object.value(QStringLiteral("next_cursor")).isString());
    }
    return 0;
}
