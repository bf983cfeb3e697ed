/*
 * Turns a vault root into the inbox's paths and does the blocking file work on them. Every id
 * passes isSafeId before it becomes a path, and the _inbox folder (and, for a rewrite, the note
 * itself) is tested with lstat for a symbolic link before anything is written. Audio is copied
 * into a mkostemp temporary, synced, and renamed without replacing. Notes are rendered by
 * InboxNoteFormat and written through AtomicFile. A rewrite reads the note, parses its
 * frontmatter, lets the caller's NoteRewrite decide, edits the raw bytes, and writes only while
 * the file still holds what was read, trying up to kRewriteAttempts times.
 */
#include "foundation/InboxWriter.h"

#include "foundation/InboxNoteEdit.h"
#include "foundation/VaultMounts.h"
#include "foundation/WrittenNotes.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileNames.h"
#include "platform/files/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace harkwell {

namespace {

// The message joins the action, the path and strerror's text, such as "Could not sync <path>: No
// space left on device". The errno is kept as the third value, which is what
// updateMirelonJobStatus tests against ENOENT.
InboxError fileError(const QString& what, const QString& path, int error)
{
    return InboxError{
        InboxError::Kind::File, QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error))), error};
}

InboxError invalidId(const QString& id)
{
    return InboxError{
        InboxError::Kind::InvalidId, QStringLiteral("The capture id “%1” cannot name a file in the inbox.").arg(id)};
}

// A folder of the inbox that is a symbolic link: whatever it leads to, it is not a folder of the
// vault's own. Said as the rest of "The vault cannot take new notes since 01:20: …".
std::optional<InboxError> linkedFolder(const QString& path, const QString& shownName)
{
    // lstat looks at the path itself, not what a link leads to. A path that cannot be examined at
    // all, such as a missing one, gives no error here and is left to the caller.
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISLNK(info.st_mode))
        return std::nullopt;
    return InboxError{InboxError::Kind::Refused,
        QStringLiteral("%1 is a symbolic link, and notes and audio are written only into the vault's own folders")
            .arg(shownName)};
}

bool existsAt(const QByteArray& path)
{
    // lstat does not follow links, so a dangling symbolic link at the path still counts as
    // something being there.
    struct stat info { };
    return ::lstat(path.constData(), &info) == 0;
}

// Moves `from` to `to` unless something is already at `to`. Returns false with errno EEXIST then.
bool renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    // RENAME_NOREPLACE makes the existence test and the move one step. Only EINVAL or ENOSYS,
    // meaning the flag is not supported, send the call to the separate test below; any other
    // failure keeps its errno.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: the window between the test and the rename is the only one.
    if (existsAt(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

// The source's failure as the inbox tells it.
InboxError fromSource(const SourceCopyError& error)
{
    // Write has no inbox kind of its own and falls through to a plain File error. Unanswered also
    // carries the source's reason.
    switch (error.kind) {
    case SourceCopyError::Kind::Unreadable:
        return InboxError{InboxError::Kind::SourceUnreadable, error.text};
    case SourceCopyError::Kind::Changed:
        return InboxError{InboxError::Kind::SourceChanged, error.text};
    case SourceCopyError::Kind::Unanswered:
        return InboxError{InboxError::Kind::SourceUnanswered, error.text, 0, error.reason};
    case SourceCopyError::Kind::Write:
        break;
    }
    return InboxError{InboxError::Kind::File, error.text};
}

}  // namespace

// Both folders are plain string joins on the root; nothing here checks that they exist.
QString InboxWriter::inboxFolder() const { return m_vaultRoot + QStringLiteral("/_inbox"); }
QString InboxWriter::audioFolder() const { return m_vaultRoot + QStringLiteral("/_inbox/.audio"); }

// Each test is a substring test: "a..b" is refused as well as "../x", and ".hidden" is refused for
// its leading dot.
bool InboxWriter::isSafeId(const QString& id)
{
    return !id.isEmpty() && !id.contains(QLatin1Char('/')) && !id.contains(QChar(u'\0')) && !id.contains(QLatin1String(".."))
           && !id.startsWith(QLatin1Char('.'));
}

std::expected<QString, InboxError> InboxWriter::notePath(const QString& id) const
{
    if (!isSafeId(id))
        return std::unexpected(invalidId(id));
    return inboxFolder() + QLatin1Char('/') + id + QStringLiteral(".md");
}

std::expected<QString, InboxError> InboxWriter::audioCopyPath(const QString& id) const
{
    if (!isSafeId(id))
        return std::unexpected(invalidId(id));
    return audioFolder() + QLatin1Char('/') + id + QStringLiteral(".m4a");
}

std::optional<QString> InboxWriter::temporaryCopyId(const QString& fileName)
{
    return temporaryId(fileName, QStringLiteral(".m4a."));
}

std::optional<QString> InboxWriter::temporaryNoteId(const QString& fileName)
{
    return temporaryId(fileName, QStringLiteral(".md."));
}

std::optional<QString> InboxWriter::temporaryId(const QString& fileName, const QString& middle)
{
    constexpr qsizetype kRandomPart = 6;  // the XXXXXX of mkostemp
    // The name must begin with "." and be longer than the dot, the middle and the six random
    // characters together, so at least one character is left for the id. ".m4a.XXXXXX" has 11
    // characters against 1 + 5 + 6 = 12, so it gives nothing.
    if (!fileName.startsWith(QLatin1Char('.')) || fileName.size() <= 1 + middle.size() + kRandomPart)
        return std::nullopt;
    // For ".abc.m4a.Xy12Zq" (15 characters, middle ".m4a." of 5), at = 15 − 6 − 5 = 4. The middle
    // is found at index 4, and the id is the 3 characters from index 1: "abc".
    const qsizetype at = fileName.size() - kRandomPart - middle.size();
    if (QStringView(fileName).mid(at, middle.size()) != middle)
        return std::nullopt;
    const QString id = fileName.mid(1, at - 1);
    // A name whose id notePath would refuse is not reported, so a caller never gets an id it
    // cannot turn back into a path.
    return isSafeId(id) ? std::optional(id) : std::nullopt;
}

std::expected<void, InboxError> InboxWriter::ensureDirectories() const
{
    // The vault's own folder is never made here: a folder moved away, deleted, or on a disk not
    // mounted would get a new one at its old place, and the notes would land outside the vault.
    const QByteArray inbox = QFile::encodeName(inboxFolder());
    // The link test comes before the existence test; a link at _inbox that leads to a folder would
    // otherwise pass both existsAt and isDir.
    if (auto linked = linkedFolder(inboxFolder(), QStringLiteral("_inbox")))
        return std::unexpected(*linked);
    if (!existsAt(inbox)) {
        // The vault is asked about only when _inbox is missing. A whyAbsent text stops the mkdir,
        // so no _inbox is made at the place of a vault that is not there.
        if (const std::optional<QString> absent = VaultMounts::whyAbsent(m_vaultRoot))
            return std::unexpected(InboxError{InboxError::Kind::File, *absent});
        // EEXIST is accepted so that two writers making the folder at once both go on. The umask
        // narrows the 0777 mode.
        if (::mkdir(inbox.constData(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(fileError(QStringLiteral("Could not create the folder"), inboxFolder(), errno));
    }
    // Whatever stands at _inbox afterwards must be a folder; a regular file there is reported as
    // ENOTDIR.
    if (!QFileInfo(inboxFolder()).isDir())
        return std::unexpected(fileError(QStringLiteral("Could not create the folder"), inboxFolder(), ENOTDIR));
    // Called only once _inbox is confirmed to be a folder, never after any of the failures above.
    VaultMounts::found(m_vaultRoot);
    // Unlike _inbox, .audio is made without asking whether the vault is there, since its parent
    // has just been found.
    if (auto linked = linkedFolder(audioFolder(), QStringLiteral("_inbox/.audio")))
        return std::unexpected(*linked);
    const QByteArray audio = QFile::encodeName(audioFolder());
    if (::mkdir(audio.constData(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(fileError(QStringLiteral("Could not create the folder"), audioFolder(), errno));
    if (!QFileInfo(audioFolder()).isDir())
        return std::unexpected(fileError(QStringLiteral("Could not create the folder"), audioFolder(), ENOTDIR));
    return {};
}

std::expected<OpenedFile, InboxError> InboxWriter::openAudioCopy(const QString& id) const
{
    if (!isSafeId(id))
        return std::unexpected(invalidId(id));
    auto opened
        = OpenedFile::openBelow(m_vaultRoot, {QStringLiteral("_inbox"), QStringLiteral(".audio"), id + QStringLiteral(".m4a")});
    // Refused keeps its kind, so callers can tell something else standing at the name from a copy
    // that is simply missing. A missing copy stays a File error with its errno.
    if (!opened && opened.error().refused())
        return std::unexpected(InboxError{InboxError::Kind::Refused, opened.error().text});
    if (!opened)
        return std::unexpected(InboxError{InboxError::Kind::File, opened.error().text, opened.error().systemError});
    return *std::move(opened);
}

std::expected<QString, InboxError> InboxWriter::copyAudio(const QString& sourcePath, const QString& id,
    const std::optional<FileStat>& expected, const std::function<bool()>& answered, const SourceReads& reads) const
{
    // The id is checked first, so nothing is created for an id that cannot name a file.
    const auto target = audioCopyPath(id);
    if (!target)
        return target;
    if (auto made = ensureDirectories(); !made)
        return std::unexpected(made.error());
    const QByteArray targetName = QFile::encodeName(*target);
    // Anything already at the target name, as lstat sees it, ends the work with the path returned;
    // the source is not read.
    if (existsAt(targetName))
        return *target;

    // The temporary sits beside the target, so the final rename stays within one folder. Its
    // leading dot and ".m4a." middle are what temporaryCopyId recognises after a crash.
    QByteArray temporary = QFile::encodeName(audioFolder() + QStringLiteral("/.") + id + QStringLiteral(".m4a.XXXXXX"));
    // mkostemp overwrites the six X's in place in `temporary`, so the same buffer holds the real
    // name for the rename and unlink. O_CLOEXEC keeps the descriptor out of child processes.
    const int copy = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (copy < 0)
        return std::unexpected(fileError(QStringLiteral("Could not create a temporary file for"), *target, errno));
    // mkostemp makes 0600; the copy is a new file like any other, so the umask decides.
    ::fchmod(copy, mode_t(AtomicFile::newFileMode()));

    // The first failure is kept: each later step runs only while result is still good. The
    // exception is close, which runs in every case so the descriptor is always released.
    std::expected<void, InboxError> result;
    if (auto copied = reads.copyInto(sourcePath, expected, copy, *target, answered); !copied)
        result = std::unexpected(fromSource(copied.error()));
    if (result && ::fsync(copy) != 0)
        result = std::unexpected(fileError(QStringLiteral("Could not sync"), *target, errno));
    if (::close(copy) != 0 && result)
        result = std::unexpected(fileError(QStringLiteral("Could not write"), *target, errno));
    // The rename does not replace, so a copy another writer put in place after the existsAt test
    // is not overwritten.
    if (result && !renameNoReplace(temporary, targetName)) {
        // Another writer put the copy in place meanwhile: theirs stands, as an existing copy would.
        if (errno != EEXIST)
            result = std::unexpected(fileError(QStringLiteral("Could not move into place"), *target, errno));
    }
    ::unlink(temporary.constData());  // after a rename there is nothing left to remove
    if (!result)
        return std::unexpected(result.error());
    (void)AtomicFile::syncFolder(audioFolder());
    return *target;
}

std::expected<void, InboxError> InboxWriter::writeNote(
    const QString& path, const Frontmatter& frontmatter, const QString& body) const
{
    if (auto linked = linkedFolder(inboxFolder(), QStringLiteral("_inbox")))
        return std::unexpected(*linked);
    // The same UTF-8 bytes are both written and handed to WrittenNotes::mark, so mark sees exactly
    // what lands in the file.
    const QByteArray bytes = renderMarkdown(frontmatter, body).toUtf8();
    // The callback returns true without any check, so whatever stands at the path is replaced;
    // only rewrites compare first.
    const auto written = AtomicFile::writeIf(path, bytes, [&](int fd) {
        WrittenNotes::mark(fd, bytes);
        return true;
    });
    if (!written)
        return std::unexpected(InboxError{InboxError::Kind::File, written.error().text, written.error().systemError});
    return {};
}

std::expected<void, InboxError> InboxWriter::writeMarkdown(const Frontmatter& frontmatter, const QString& body) const
{
    const auto path = notePath(frontmatter.id);
    if (!path)
        return std::unexpected(path.error());
    return writeNote(*path, frontmatter, body);
}

QString InboxWriter::partialNotice(const QString& wholeId)
{
    return QStringLiteral("Made from an unfinished file: the whole recording is %1.").arg(wholeId);
}

std::expected<void, InboxError> InboxWriter::updateMirelonJobStatus(const QString& id, const QString& status) const
{
    // Returning nothing when the status already matches makes rewriteNoteFile stop before any
    // write, leaving the file untouched.
    const auto rewritten = rewriteNote(id, [&](const Frontmatter& read, const QByteArray&) -> std::optional<NoteChange> {
        if (read.mirelonJobStatus == status)
            return std::nullopt;
        Frontmatter wanted = read;
        wanted.mirelonJobStatus = status;
        return NoteChange{wanted, std::nullopt};
    });
    // A note that is gone (ENOENT) or has no frontmatter block turns into success. Every other
    // error, including InvalidId and Refused, is passed on.
    if (!rewritten && (rewritten.error().kind == InboxError::Kind::NoFrontmatter || rewritten.error().systemError == ENOENT))
        return {};
    return rewritten;
}

std::expected<void, InboxError> InboxWriter::rewriteNote(const QString& id, const NoteRewrite& rewrite) const
{
    const auto path = notePath(id);
    if (!path)
        return std::unexpected(path.error());
    // The file name travels with the path only to name the note in the link-check message.
    return rewriteNoteFile(*path, id + QStringLiteral(".md"), rewrite);
}

std::expected<void, InboxError> InboxWriter::rewriteRenamedNote(const QString& fileName, const NoteRewrite& rewrite) const
{
    // The whole file name, ".md" included, must pass the id test, so a name with a slash or a
    // leading dot is refused.
    if (!isSafeId(fileName))
        return std::unexpected(invalidId(fileName));
    return rewriteNoteFile(inboxFolder() + QLatin1Char('/') + fileName, fileName, rewrite);
}

std::optional<QString> InboxWriter::renamedNoteOf(const QString& id) const
{
    // A linked _inbox ends the search before the folder is listed.
    if (!isSafeId(id) || linkedFolder(inboxFolder(), QStringLiteral("_inbox")))
        return std::nullopt;
    const QString own = id + QStringLiteral(".md");
    const QString audio = audioRelativePath(id);
    // Names are listed in name order, so when several notes match, the first name alphabetically
    // is the one returned.
    for (const QString& name : QDir(inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name)) {
        const QString path = inboxFolder() + QLatin1Char('/') + name;
        // <id>.md itself is skipped, so only renamed notes match. Each listed name is tested for
        // being a link, since the listing does not leave links out.
        if (name == own || linkedFolder(path, name))
            continue;
        const auto note = readFrontmatter(path);
        // A match on either the id or the audio path counts, so a note whose id line was edited is
        // still found through its audio.
        if (note && (note->id == id || note->audioPath == audio))
            return name;
    }
    return std::nullopt;
}

bool InboxWriter::markAudioCopyGoing(const QString& id) const
{
    const auto path = audioCopyPath(id);
    static constexpr char kGoing[] = "1";
    // sizeof kGoing - 1 leaves out the terminating NUL, so the attribute holds one byte. lsetxattr
    // marks a link itself rather than what it leads to.
    return path && ::lsetxattr(QFile::encodeName(*path).constData(), kGoingAttribute, kGoing, sizeof kGoing - 1, 0) == 0;
}

bool InboxWriter::isAudioCopyGoing(const QString& id) const
{
    const auto path = audioCopyPath(id);
    char value[8];
    // Any value of at least one byte counts as the mark. A missing attribute, a missing copy or a
    // value longer than the buffer makes lgetxattr fail, which reads as not marked.
    return path && ::lgetxattr(QFile::encodeName(*path).constData(), kGoingAttribute, value, sizeof value) > 0;
}

std::expected<void, InboxError> InboxWriter::rewriteNoteFile(
    const QString& path, const QString& fileName, const NoteRewrite& rewrite) const
{
    if (auto linked = linkedFolder(inboxFolder(), QStringLiteral("_inbox")))
        return std::unexpected(*linked);
    // A note that is a link may lead to any file of the user's: rewritten, its text would land in
    // the vault in the link's place.
    if (auto linked = linkedFolder(path, QStringLiteral("_inbox/") + fileName))
        return std::unexpected(*linked);
    // Each attempt starts from a fresh read, so after a declined write the change is worked out
    // again from the new content.
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        const auto bytes = RegularFile::read(path);
        if (!bytes)
            return std::unexpected(InboxError{InboxError::Kind::File, bytes.error().text, bytes.error().systemError});
        // The frontmatter is parsed from the decoded text, but the edit is applied to the raw
        // bytes, so what the change leaves alone stays byte for byte.
        const auto read = InboxNoteFormat::parseFrontmatter(InboxNoteEdit::text(*bytes));
        if (!read)
            return std::unexpected(read.error());
        // The rewrite sees the record and body as read; returning nothing means no write at all.
        const std::optional<NoteChange> change = rewrite(*read, InboxNoteEdit::bodyOf(*bytes));
        if (!change)
            return {};
        const std::optional<QByteArray> edited = InboxNoteEdit::apply(*bytes, *read, change->frontmatter, change->body);
        if (!edited)
            return std::unexpected(InboxError{InboxError::Kind::File,
                QStringLiteral("The note %1 is laid out in a way harkwell cannot change without changing what was written "
                               "in it; it is left as it is.")
                    .arg(path)});
        // An edit that comes out identical is not written.
        if (*edited == *bytes)
            return {};
        // Compared at the last moment: a save of the user's since the read is never written over.
        const auto written = AtomicFile::writeIf(path, *edited, [&](int fd) {
            WrittenNotes::mark(fd, *edited);
            // Just before the replacement, the file is read once more. Any difference from the
            // bytes this attempt started with makes the callback return false.
            const auto now = RegularFile::read(path);
            return now && *now == *bytes;
        });
        if (!written)
            return std::unexpected(InboxError{InboxError::Kind::File, written.error().text, written.error().systemError});
        // A false result is not an error: the note was saved meanwhile, so the loop reads it
        // again.
        if (*written)
            return {};
    }
    // Reached only after kRewriteAttempts (5) declined writes in a row; every other failure has
    // already returned.
    return std::unexpected(InboxError{InboxError::Kind::File,
        QStringLiteral("The note %1 changed each time harkwell was about to write it; it is left as it is.").arg(path)});
}

}  // namespace harkwell
