// Steps that reach the notes past VaultDisk: planted. A stub's fields and a path's form touch no
// file and pass, as does the inbox a step is handed.
void write(const QString& vault)
{
    const InboxWriter writer(vault);
    InboxFrontmatter stub = InboxWriter::stubNote(id, now, kind, origin);
    (void)writer.writeMarkdown(stub, QString());
}

void read(const QString& path) { (void)InboxWriter::readFrontmatter(path); }

void handed(const VaultDisk::Inbox& inbox) { (void)inbox->writeMarkdown(InboxWriter::stubNote(id, now, kind, origin), {}); }
