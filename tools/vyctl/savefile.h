#ifndef VYCTL_SAVEFILE_H
#define VYCTL_SAVEFILE_H

#include <QString>

#include <functional>

class QIODevice;

// Writes an output file of the client whole or not at all: `write` fills a temporary file
// beside it, which replaces the file only when everything was written, so a failure (a full
// disk, a size limit, an interruption) leaves an existing file as it was. On failure *error
// says why.
bool saveFile(const QString &fileName, const std::function<bool(QIODevice *)> &write,
              QString *error);

#endif // VYCTL_SAVEFILE_H
