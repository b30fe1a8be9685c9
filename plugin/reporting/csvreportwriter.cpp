#include "csvreportwriter.h"

// Placeholder: being written.
bool CsvReportWriter::writeCsvReport(const QString &, const QList<Session> &) { return false; }
