/*
 * Defines plain value types and, below them, the tables that tell the shared JSON codec how to
 * read and write each one. A worker receives a WorkLease and answers with a StepOutcome, a variant
 * whose position, enum value and JSON tag have to agree. The structs hold data and check nothing
 * themselves; which keys must be present is decided in the tables at the end. Specialisations must
 * be visible before the codec is first used on their type, which is why they share this header
 * with the structs.
 */
#pragma once
// The import records that cross the command bridge: the lease handed to a worker, the outcome
// it reports, the job's snapshot, summary and failures, and the preview and selection records.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/forms.hpp"

namespace desktop::library::import {

// The task format of every import job and the entity type of every import operation.
inline constexpr const char* kTaskFormat = "zotero-selective-v1";

// Carries the ids that commit takes back: accountId, jobId, operationId and leaseToken are its
// arguments beside the outcome, so a worker has to keep them unchanged until it reports. The
// payload stays raw JSON and is not checked by this type.
struct WorkLease {
    std::string accountId;
    std::string jobId;
    std::string operationId;
    std::string leaseToken;
    std::int64_t runToken = 0;
    std::string stage;
    std::optional<std::string> itemId;
    std::optional<std::string> fileId;
    nlohmann::json payload;
};

namespace outcome {
// Which ids are set depends on the step, so each is optional and the type accepts a success with
// none. It is also the variant's first alternative, so a default-constructed StepOutcome is an
// empty Success. Never treat an unfilled outcome as a neutral value.
struct Success {
    std::optional<std::string> serverItemId, serverCollectionId, remoteAttachmentId, ossKey;
    bool operator==(const Success&) const = default;
};
// Unlike in Success, ossKey is a plain string here, so a checkpoint cannot be built without one,
// though it can be empty. For expectedPreviousOssKey, nullopt and an empty string are different
// values and compare unequal.
struct Checkpoint {
    std::string ossKey;
    std::optional<std::string> expectedPreviousOssKey;
    bool operator==(const Checkpoint&) const = default;
};
// These five have the same shape but stay separate types, because the kind of failure is told by
// the alternative held and not by the wording of error. Two outcomes with equal text but different
// types are unequal.
struct Failure { std::string error; bool operator==(const Failure&) const = default; };
struct RetryableFailure { std::string error; bool operator==(const RetryableFailure&) const = default; };
struct AuthenticationFailure { std::string error; bool operator==(const AuthenticationFailure&) const = default; };
struct SystemFailure { std::string error; bool operator==(const SystemFailure&) const = default; };
struct Unknown { std::string error; bool operator==(const Unknown&) const = default; };
// This and Cancelled carry no data, so two values of the same type are equal in every case and
// error_of answers a null pointer for them.
struct NotApplicable { bool operator==(const NotApplicable&) const = default; };
struct Cancelled { bool operator==(const Cancelled&) const = default; };
// The enumerators take the values 0 to 8 in this order and are matched to the variant by number.
// RetryableFailure is 3 in both lists; inserting a type in only one of them would shift every
// later outcome to a wrong meaning while still compiling.
enum class Type { Success, Checkpoint, Failure, RetryableFailure, AuthenticationFailure, SystemFailure, Unknown,
                  NotApplicable, Cancelled };
}  // namespace outcome

// Alternatives in the order of `outcome::Type`.
using StepOutcome = std::variant<outcome::Success, outcome::Checkpoint, outcome::Failure, outcome::RetryableFailure,
                                 outcome::AuthenticationFailure, outcome::SystemFailure, outcome::Unknown,
                                 outcome::NotApplicable, outcome::Cancelled>;

// The cast needs no lookup but relies on the matching order. It also needs a variant that holds a
// value: after an assignment that threw, index() can be variant_npos, which is no enumerator.
inline outcome::Type type_of(const StepOutcome& o) { return static_cast<outcome::Type>(o.index()); }
// The `error` of the five failure variants.
const std::string* error_of(const StepOutcome& o);
// The canonical text stored in `result_json` and compared byte for byte on replays.
std::string canonical_text(const StepOutcome& o);
// Reads the `outcome` argument; failures are the JSON reader's texts.
std::expected<StepOutcome, std::string> read_outcome(const nlohmann::json& value);
// Starts from text where read_outcome starts from a parsed value, so malformed JSON is one more
// way for it to fail. It is the counterpart of canonical_text.
std::expected<StepOutcome, std::string> read_outcome_text(std::string_view text);

struct ImportFailure {
    std::string itemId;
    std::string title;
    std::string reason;
    bool operator==(const ImportFailure&) const = default;
};

// The counts and the failure list are independent members; nothing here keeps completed within
// total or ties either to the number of failures. Code that changes one has to adjust the others
// itself.
struct ImportSummary {
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::vector<ImportFailure> failures;
    bool operator==(const ImportSummary&) const = default;
};

// The defaulted equality covers every member, including the double progress, which must match
// exactly. Two ways of computing a snapshot therefore compare equal only if they round progress
// alike.
struct JobSnapshot {
    std::string jobId;
    std::string accountId;
    // The initial value helps code that builds a snapshot in C++. It is no fallback for reading,
    // since the JSON table marks the key as required.
    std::string taskFormat = kTaskFormat;
    std::string state;
    std::int64_t runToken = 0;
    std::string targetLibraryId;
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::int64_t failed = 0;
    double progress = 0.0;
    std::optional<std::string> interruptionReason;
    bool requiresReconciliation = false;
    std::int64_t retryableCount = 0;
    bool dismissed = false;
    bool settling = false;
    bool operator==(const JobSnapshot&) const = default;
};

// Summary text as stored in `error_message`; reading a stored text appends the position.
std::expected<ImportSummary, std::string> read_summary_text(std::string_view text);

// The recovery context of one unsettled attachment creation of a document.
struct AttachmentRecovery {
    std::string accountId;
    std::string jobId;
    std::string operationId;
    std::string itemId;
    std::string fileId;
    std::string serverItemId;
    std::string ossKey;
    // A size that is not known is nullopt, which stays distinct from a known size of 0.
    std::optional<std::int64_t> fileSize;
    std::string revision;
    std::optional<std::string> remoteAttachmentId;
    bool operator==(const AttachmentRecovery&) const = default;
};

// The permission of one manual attempt at an attachment creation.
struct ManualAttachmentRetry {
    std::string attemptId;
    std::string operationId;
    std::string leaseToken;
    // Starts as false, so a permission that was only partly filled in does not allow sending.
    bool canSend = false;
    AttachmentRecovery recovery;
    std::string filename;
    JobSnapshot snapshot;
};

// The canonical local document named by whatever ids the caller holds.
struct ItemIdentity {
    // Any subset of the ids can be set, even none, so code that reads this must test each one
    // before using it.
    std::optional<std::string> localItemId;
    std::optional<std::string> localFileId;
    std::optional<std::string> serverItemId;
    std::optional<std::string> remoteAttachmentId;
    std::optional<std::string> ownerJobId;
};

// Equality includes the collection, so one item found in two collections gives two distinct
// occurrences: (1, "K", "A") and (1, "K", "B") differ. The library id is needed as well, because
// Zotero item keys are unique only within a library.
struct Occurrence {
    std::int64_t sourceLibraryId = 0;
    std::string itemKey;
    std::optional<std::string> collectionKey;
    bool operator==(const Occurrence&) const = default;
};

// Folders form a tree through keys and not through nesting: each names its parent, and nullopt
// means no parent is given. Whoever shows the tree has to join the entries by collectionKey.
struct PreviewFolder {
    std::string collectionKey;
    std::optional<std::string> parentCollectionKey;
    std::string name;
    std::uint64_t directCount = 0;
    bool operator==(const PreviewFolder&) const = default;
};

struct PreviewItem {
    std::int64_t sourceLibraryId = 0;
    std::string itemKey;
    std::optional<std::string> collectionKey;
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> year;
    std::string pdfAvailability;
    bool operator==(const PreviewItem&) const = default;
};

// The total is carried separately from items and is not derived from items.size(), so the length
// of one page must not be used in its place.
struct PreviewPage {
    std::vector<PreviewItem> items;
    std::uint64_t total = 0;
    bool operator==(const PreviewPage&) const = default;
};

}  // namespace desktop::library::import

namespace common::json {

namespace imp = desktop::library::import;

// Each key is a string beside a member pointer, so renaming a C++ member leaves the JSON
// unchanged, while changing the string changes the format for the other side of the bridge. A
// member missing from the tuple is not carried at all.
template <>
struct Record<imp::WorkLease> {
    static constexpr std::string_view name = "WorkLease";
    static constexpr auto fields = std::tuple{
        required("accountId", &imp::WorkLease::accountId), required("jobId", &imp::WorkLease::jobId),
        required("operationId", &imp::WorkLease::operationId), required("leaseToken", &imp::WorkLease::leaseToken),
        required("runToken", &imp::WorkLease::runToken), required("stage", &imp::WorkLease::stage),
        defaulted("itemId", &imp::WorkLease::itemId), defaulted("fileId", &imp::WorkLease::fileId),
        required("payload", &imp::WorkLease::payload)};
};

// Every variant must be given all its members in the array form, optional ones included, and
// no more.
template <>
struct Record<imp::outcome::Success> {
    static constexpr std::string_view name = "variant StepOutcome::Success";
    static constexpr bool array_needs_all = true;
    static constexpr bool array_in_sequence = true;
    // The array form has no keys, so the order of this tuple is part of the format. All four
    // members are optional strings, so swapping two would still read without an error but put each
    // id into the other's member.
    static constexpr auto fields = std::tuple{defaulted("serverItemId", &imp::outcome::Success::serverItemId),
                                              defaulted("serverCollectionId", &imp::outcome::Success::serverCollectionId),
                                              defaulted("remoteAttachmentId", &imp::outcome::Success::remoteAttachmentId),
                                              defaulted("ossKey", &imp::outcome::Success::ossKey)};
};
template <>
struct Record<imp::outcome::Checkpoint> {
    static constexpr std::string_view name = "variant StepOutcome::Checkpoint";
    static constexpr bool array_needs_all = true;
    static constexpr bool array_in_sequence = true;
    // The second key uses optional, where the other std::optional members in these tables use
    // defaulted. Keep the two helpers apart when copying an entry.
    static constexpr auto fields = std::tuple{required("ossKey", &imp::outcome::Checkpoint::ossKey),
                                              optional("expectedPreviousOssKey", &imp::outcome::Checkpoint::expectedPreviousOssKey)};
};
// Writes the same one-field table for each type that has an error member. T is used both as a type
// name and, through #T, as text: Failure gives the name "variant StepOutcome::Failure". The macro
// is undefined after its last use so that it does not leak into files including this header.
#define QUILLARY_OUTCOME_ERROR_RECORD(T)                                                  \
    template <>                                                                           \
    struct Record<imp::outcome::T> {                                                      \
        static constexpr std::string_view name = "variant StepOutcome::" #T;             \
        static constexpr bool array_needs_all = true;                                     \
        static constexpr bool array_in_sequence = true;                                   \
        static constexpr auto fields = std::tuple{required("error", &imp::outcome::T::error)}; \
    };
// A new outcome with an error needs its own line here, as well as a place in the enum, the variant
// and the tag list. Only error_of picks it up unaided.
QUILLARY_OUTCOME_ERROR_RECORD(Failure)
QUILLARY_OUTCOME_ERROR_RECORD(RetryableFailure)
QUILLARY_OUTCOME_ERROR_RECORD(AuthenticationFailure)
QUILLARY_OUTCOME_ERROR_RECORD(SystemFailure)
QUILLARY_OUTCOME_ERROR_RECORD(Unknown)
#undef QUILLARY_OUTCOME_ERROR_RECORD
template <>
struct Record<imp::outcome::NotApplicable> {
    // With no fields there is nothing an array could leave out, so array_needs_all is not set here
    // or for Cancelled.
    static constexpr std::string_view name = "variant StepOutcome::NotApplicable";
    static constexpr bool array_in_sequence = true;
    static constexpr auto fields = std::tuple{};
};
template <>
struct Record<imp::outcome::Cancelled> {
    static constexpr std::string_view name = "variant StepOutcome::Cancelled";
    static constexpr bool array_in_sequence = true;
    static constexpr auto fields = std::tuple{};
};

// These tags are stored as well as sent, because canonical_text writes them into result_json.
// Changing one would make older stored results unreadable and break the byte comparison on
// replays.
template <>
struct Enum<imp::outcome::Type> {
    static constexpr std::string_view name = "StepOutcome";
    // The array takes its length from the list, so by itself it gives no sign of an enumerator
    // that was left out. Add the pair together with the enumerator.
    static constexpr std::array values{
        std::pair{imp::outcome::Type::Success, std::string_view{"success"}},
        std::pair{imp::outcome::Type::Checkpoint, std::string_view{"checkpoint"}},
        std::pair{imp::outcome::Type::Failure, std::string_view{"failure"}},
        std::pair{imp::outcome::Type::RetryableFailure, std::string_view{"retryable_failure"}},
        std::pair{imp::outcome::Type::AuthenticationFailure, std::string_view{"authentication_failure"}},
        std::pair{imp::outcome::Type::SystemFailure, std::string_view{"system_failure"}},
        std::pair{imp::outcome::Type::Unknown, std::string_view{"unknown"}},
        std::pair{imp::outcome::Type::NotApplicable, std::string_view{"not_applicable"}},
        std::pair{imp::outcome::Type::Cancelled, std::string_view{"cancelled"}}};
};

// A variant needs its own codec because the alternative must be chosen before its fields can be
// read. For the tag "failure", the enum table gives Type::Failure, value 2, which is the variant's
// third alternative, and the table of outcome::Failure then reads error.
template <>
struct Codec<imp::StepOutcome> {
    template <class Src>
    static std::expected<void, Error> read(Src& src, imp::StepOutcome& out) {
        return forms::read_tagged<imp::outcome::Type>(src, "type", "StepOutcome", out);
    }
    template <class Sink>
    static void write(Sink& sink, const imp::StepOutcome& value) {
        // Uses the same "type" key and the same enum table as the reader; they must stay equal or
        // written outcomes could not be read back.
        forms::write_tagged<imp::outcome::Type>(sink, "type", value);
    }
};

template <>
struct Record<imp::ImportFailure> {
    static constexpr std::string_view name = "ImportFailure";
    static constexpr auto fields = std::tuple{required("itemId", &imp::ImportFailure::itemId),
                                              required("title", &imp::ImportFailure::title),
                                              required("reason", &imp::ImportFailure::reason)};
};
// This form is also what is stored in error_message, so a renamed or added required key would make
// summaries already in the database fail to read. A summary without failures still needs the key,
// with an empty list.
template <>
struct Record<imp::ImportSummary> {
    static constexpr std::string_view name = "ImportSummary";
    static constexpr auto fields = std::tuple{required("total", &imp::ImportSummary::total),
                                              required("completed", &imp::ImportSummary::completed),
                                              required("failures", &imp::ImportSummary::failures)};
};
// Only interruptionReason may be missing. The counts and flags are required even though the struct
// gives them initial values, so an incomplete snapshot is refused and not filled with zeros.
template <>
struct Record<imp::JobSnapshot> {
    static constexpr std::string_view name = "JobSnapshot";
    static constexpr auto fields = std::tuple{
        required("jobId", &imp::JobSnapshot::jobId), required("accountId", &imp::JobSnapshot::accountId),
        required("taskFormat", &imp::JobSnapshot::taskFormat), required("state", &imp::JobSnapshot::state),
        required("runToken", &imp::JobSnapshot::runToken), required("targetLibraryId", &imp::JobSnapshot::targetLibraryId),
        required("total", &imp::JobSnapshot::total), required("completed", &imp::JobSnapshot::completed),
        required("failed", &imp::JobSnapshot::failed), required("progress", &imp::JobSnapshot::progress),
        defaulted("interruptionReason", &imp::JobSnapshot::interruptionReason),
        required("requiresReconciliation", &imp::JobSnapshot::requiresReconciliation),
        required("retryableCount", &imp::JobSnapshot::retryableCount),
        required("dismissed", &imp::JobSnapshot::dismissed), required("settling", &imp::JobSnapshot::settling)};
};
// The array form must list all ten members. Nine values are refused even when only the final
// remoteAttachmentId, itself optional, is left off.
template <>
struct Record<imp::AttachmentRecovery> {
    static constexpr std::string_view name = "AttachmentRecovery";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{
        required("accountId", &imp::AttachmentRecovery::accountId), required("jobId", &imp::AttachmentRecovery::jobId),
        required("operationId", &imp::AttachmentRecovery::operationId),
        required("itemId", &imp::AttachmentRecovery::itemId), required("fileId", &imp::AttachmentRecovery::fileId),
        required("serverItemId", &imp::AttachmentRecovery::serverItemId),
        required("ossKey", &imp::AttachmentRecovery::ossKey), defaulted("fileSize", &imp::AttachmentRecovery::fileSize),
        required("revision", &imp::AttachmentRecovery::revision),
        defaulted("remoteAttachmentId", &imp::AttachmentRecovery::remoteAttachmentId)};
};
// The recovery and snapshot members are read and written through their own tables above, so a
// field added to either type changes this message too.
template <>
struct Record<imp::ManualAttachmentRetry> {
    static constexpr std::string_view name = "ManualAttachmentRetry";
    static constexpr auto fields = std::tuple{
        required("attemptId", &imp::ManualAttachmentRetry::attemptId),
        required("operationId", &imp::ManualAttachmentRetry::operationId),
        required("leaseToken", &imp::ManualAttachmentRetry::leaseToken),
        required("canSend", &imp::ManualAttachmentRetry::canSend),
        required("recovery", &imp::ManualAttachmentRetry::recovery),
        required("filename", &imp::ManualAttachmentRetry::filename),
        required("snapshot", &imp::ManualAttachmentRetry::snapshot)};
};
template <>
struct Record<imp::ItemIdentity> {
    static constexpr std::string_view name = "ItemIdentity";
    static constexpr auto fields = std::tuple{defaulted("localItemId", &imp::ItemIdentity::localItemId),
                                              defaulted("localFileId", &imp::ItemIdentity::localFileId),
                                              defaulted("serverItemId", &imp::ItemIdentity::serverItemId),
                                              defaulted("remoteAttachmentId", &imp::ItemIdentity::remoteAttachmentId),
                                              defaulted("ownerJobId", &imp::ItemIdentity::ownerJobId)};
};
// An array of two values is refused although only the optional collectionKey is left off, so an
// occurrence outside any collection must say so explicitly in that form.
template <>
struct Record<imp::Occurrence> {
    static constexpr std::string_view name = "Occurrence";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("sourceLibraryId", &imp::Occurrence::sourceLibraryId),
                                              required("itemKey", &imp::Occurrence::itemKey),
                                              defaulted("collectionKey", &imp::Occurrence::collectionKey)};
};
template <>
struct Record<imp::PreviewFolder> {
    static constexpr std::string_view name = "PreviewFolder";
    static constexpr auto fields = std::tuple{required("collectionKey", &imp::PreviewFolder::collectionKey),
                                              defaulted("parentCollectionKey", &imp::PreviewFolder::parentCollectionKey),
                                              required("name", &imp::PreviewFolder::name),
                                              required("directCount", &imp::PreviewFolder::directCount)};
};
// An item without authors needs an empty list, since authors is required, whereas an unknown year
// or collection may be left out.
template <>
struct Record<imp::PreviewItem> {
    static constexpr std::string_view name = "PreviewItem";
    static constexpr auto fields = std::tuple{
        required("sourceLibraryId", &imp::PreviewItem::sourceLibraryId), required("itemKey", &imp::PreviewItem::itemKey),
        defaulted("collectionKey", &imp::PreviewItem::collectionKey), required("title", &imp::PreviewItem::title),
        required("authors", &imp::PreviewItem::authors), defaulted("year", &imp::PreviewItem::year),
        required("pdfAvailability", &imp::PreviewItem::pdfAvailability)};
};
template <>
struct Record<imp::PreviewPage> {
    static constexpr std::string_view name = "PreviewPage";
    static constexpr auto fields =
        std::tuple{required("items", &imp::PreviewPage::items), required("total", &imp::PreviewPage::total)};
};

}  // namespace common::json
