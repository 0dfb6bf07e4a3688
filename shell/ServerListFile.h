// ServerConfig.xml: the saved servers, in list order.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <ServerList>
//       <Server>
//           <Default>true|false</Default>
//           <Name>...</Name>
//           <URL>...</URL>
//       </Server>
//       ...
//   </ServerList>
#ifndef VELBROOK_SHELL_SERVERLISTFILE_H
#define VELBROOK_SHELL_SERVERLISTFILE_H

#include "shell/ServerEntry.h"

#include <QByteArray>
#include <QString>

// Appends the servers of the file to list. 0; -1 when the file cannot be
// opened; -2 when it is not well-formed XML.
int ReadServerListFile(const QString& path, ServerList& list);

// The file's bytes for list.
QByteArray ServerListXml(const ServerList& list);

// Replaces the file as a whole (a failed or interrupted write leaves the old
// file in place). False when it could not be written.
bool WriteServerListFile(const QString& path, const ServerList& list);

#endif
