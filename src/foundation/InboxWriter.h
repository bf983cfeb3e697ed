#pragma once
// Places captures into the vault's inbox: its folders, the audio copies in _inbox/.audio/ and the
// notes _inbox/<id>.md, and the job-status rewrite of an existing note. A plain value made from
// the vault's root whenever it is needed; blocking file work on the caller's thread.

#include "foundation/InboxError.h"
#include "foundation/InboxFrontmatter.h"
#include "foundation/InboxNoteFormat.h"
#include "platform/files/OpenedFile.h"
#include "platform/files/SourceReads.h"
#include "platform/filesystem/FileSystem.h"

#include <QString>

#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

class InboxWriter {
public:
    using Frontmatter = InboxFrontmatter;

    explicit InboxWriter(QString vaultRoot) : m_vaultRoot(std::move(vaultRoot)) { }
    const QString& vaultRoot() const { return m_vaultRoot; }

    QString inboxFolder() const;
    QString audioFolder() const;
    // Both refuse an id that is not a plain file name (see isSafeId) with an InvalidId error.
    std::expected<QString, InboxError> notePath(const QString& id) const;
    std::expected<QString, InboxError> audioCopyPath(const QString& id) const;

    // An id names a note and an audio copy inside the inbox only when it is not empty, holds no
    // "/", NUL or "..", and does not begin with "." (which would also hide it).
    static bool isSafeId(const QString& id);

    // Makes _inbox and _inbox/.audio inside the vault's folder, never the folder itself: a vault
    // that is not there (see VaultMounts::whyAbsent) is refused with a text that says why, and so
    // is an _inbox or _inbox/.audio that is a symbolic link (Refused), which would lead the notes
    // and audio out of the vault, maybe into a folder of someone who shares it.
    std::expected<void, InboxError> ensureDirectories() const;
    // The audio copy of `id` opened for reading: only a regular file of its own (no second hard
    // link) in the vault's _inbox/.audio, with no link met below the vault's folder, so a note and
    // a link planted in a shared vault cannot have another file of the user's read. Refused names
    // what stands there instead; a copy that is not there is a File error (ENOENT).
    std::expected<OpenedFile, InboxError> openAudioCopy(const QString& id) const;
    // Puts _inbox/.audio/<id>.m4a in place (the bytes unchanged, whatever the source's extension)
    // and returns its path. An existing copy is kept as it is. The copy is written under a
    // temporary name, synced and renamed, so the final name never holds a truncated file. Only a
    // regular file is copied (a symbolic link or a FIFO is refused); the source path is text as
    // FileNames::text() makes it. A source that is written to or replaced while it is copied, or
    // that is no longer the file `expected` describes, leaves nothing behind (SourceChanged).
    // `answered`, when given, is told after each call to the source's disk (each block read is at
    // most what one call to a user-space mount reads); when it returns false the copy stops and
    // leaves nothing. The source is read as `reads` says: off the local disks, by a child process.
    std::expected<QString, InboxError> copyAudio(const QString& sourcePath, const QString& id,
        const std::optional<FileStat>& expected = std::nullopt, const std::function<bool()>& answered = {},
        const SourceReads& reads = {}) const;
    // The id whose copy a file of the audio folder was on its way to become, when the name is that
    // of copyAudio's temporary (".<id>.m4a.XXXXXX"); such a file outlives only a crashed copy.
    static std::optional<QString> temporaryCopyId(const QString& fileName);
    // The same for a note's temporary in the inbox folder (".<id>.md.XXXXXX").
    static std::optional<QString> temporaryNoteId(const QString& fileName);
    // Writes the note named by the record's id, atomically; creates no folder.
    std::expected<void, InboxError> writeMarkdown(const Frontmatter& frontmatter, const QString& body) const;
    // Sets the job status of the note _inbox/<id>.md and writes it back to that same file, as
    // rewriteNote does. A note that is missing or has no frontmatter is left alone without an error;
    // an unchanged status leaves the file untouched.
    std::expected<void, InboxError> updateMirelonJobStatus(const QString& id, const QString& status) const;

    // What a rewrite sets, from the record and the body as read: the record as this write wants it
    // (the one read, with only what the write exists to set changed), and the body's new bytes where
    // the write changes the body. Nothing: there is nothing to write.
    struct NoteChange {
        Frontmatter frontmatter;
        std::optional<QByteArray> body;
    };
    using NoteRewrite = std::function<std::optional<NoteChange>(const Frontmatter& read, const QByteArray& body)>;
    // Rewrites the existing note _inbox/<id>.md as an edit of its bytes (InboxNoteEdit): the user's
    // lines stay as they are. The note is replaced only while it still holds what was read; a save
    // of the user's in between is read again and the change made again. A missing note is a File
    // error with ENOENT; one without a frontmatter block, NoFrontmatter.
    std::expected<void, InboxError> rewriteNote(const QString& id, const NoteRewrite& rewrite) const;
    // The same for the note its user renamed to `fileName` in the inbox (see renamedNoteOf).
    std::expected<void, InboxError> rewriteRenamedNote(const QString& fileName, const NoteRewrite& rewrite) const;
    // The name of a note of the inbox, other than <id>.md, whose record is capture `id`'s: its user
    // renamed it. Only the inbox's own notes are read, never the rest of the vault, and none that is
    // a link.
    std::optional<QString> renamedNoteOf(const QString& id) const;

    // An audio copy about to go with its note is marked first: a copy whose note is gone is the
    // user's to keep (a note moved out of the inbox may still name it) unless it bears the mark,
    // which says its note went with harkwell's own removal cut short. A file system that keeps no
    // attributes leaves the copy unmarked, and so kept.
    bool markAudioCopyGoing(const QString& id) const;
    bool isAudioCopyGoing(const QString& id) const;
    static constexpr char kGoingAttribute[] = "user.harkwell.going";
    // How often a note saved meanwhile is read again before a rewrite gives up.
    static constexpr int kRewriteAttempts = 5;

    static QString renderMarkdown(const Frontmatter& frontmatter, const QString& body)
    {
        return InboxNoteFormat::render(frontmatter, body);
    }
    static std::expected<Frontmatter, InboxError> readFrontmatter(const QString& path)
    {
        return InboxNoteFormat::readFrontmatter(path);
    }
    static std::expected<QString, InboxError> readBody(const QString& path) { return InboxNoteFormat::readBody(path); }
    // The frontmatter of the note named by `id`; nothing when the id is not safe or the note is
    // missing or cannot be read.
    std::optional<Frontmatter> frontmatterOf(const QString& id) const
    {
        const auto path = notePath(id);
        if (!path)
            return std::nullopt;
        auto note = readFrontmatter(*path);
        return note ? std::optional(*std::move(note)) : std::nullopt;
    }

    // The line that opens the body of a note whose audio was cut from a file still being written,
    // naming the capture of the whole file.
    static QString partialNotice(const QString& wholeId);

    static QString audioRelativePath(const QString& id) { return QStringLiteral("_inbox/.audio/") + id + QStringLiteral(".m4a"); }
    // A new capture's note: the record's defaults, with its time, kind, origin and audio copy.
    static InboxFrontmatter stubNote(
        const QString& id, const QDateTime& created, const QString& classification, const QString& sourceOrigin)
    {
        InboxFrontmatter note;
        note.id = id;
        note.created = created;
        note.classification = classification;
        note.sourceOrigin = sourceOrigin;
        note.audioPath = audioRelativePath(id);
        return note;
    }

private:
    static std::optional<QString> temporaryId(const QString& fileName, const QString& middle);
    std::expected<void, InboxError> writeNote(const QString& path, const Frontmatter& frontmatter, const QString& body) const;
    std::expected<void, InboxError> rewriteNoteFile(
        const QString& path, const QString& fileName, const NoteRewrite& rewrite) const;

    QString m_vaultRoot;
};

}  // namespace harkwell
