// The state folder of an installation: where Tidewell keeps files of its own (the instance
// lock, the deletion journal, the live state file), beside its daily log:
//   <local form of the installation folder>/videolog/Tidewell/state
// It is found from the registry stand-in exactly as the log is, so the service and tidewellctl
// find the same folder. Thread-safe.
#pragma once

#include <QString>

// The installation folder as the registry stand-in names it: "Installpath" under the recorder's
// key, or under the fallback key when the first cannot be opened, with one backslash appended
// (a missing value leaves "\" alone). The service and tidewellctl both find it here.
QString installFolderFromRegistry();

// The state folder for `installFolder` (the Windows text, ending in a backslash); a null
// QString when that folder has no local form.
QString localStateFolder(const QString& installFolder);

// The live state file in the state folder, state.json: the service writes it, tidewellctl
// reads it. A null QString when the installation folder has no local form.
QString localStateFile(const QString& installFolder);

// Writes `data` to `localPath` atomically: a temporary file in the same folder, written,
// synced to disk, then renamed over the file. The reason on failure (the file is unchanged then).
// For the files of ours that readers must never see half-written: the state file, the metrics,
// a drive's marker and its record.
QString writeFileAtomically(const QString& localPath, const QByteArray& data);
