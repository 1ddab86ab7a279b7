// The undo journal. Every real run keeps one pack file in the user's state folder
// (platform::StateFolder), never in the data folder: a header naming the folder as the run
// resolved it, the rule and the time, then one record for each file the run rewrites, with the
// file's path, its original bytes and the SHA-256 of what the run wrote. doc/journal_format.md
// gives the layout and what a reader trusts; the parts are the format (journal_format.h), the
// writer (journal_writer.h), the reader (journal_reader.h) and the store (journal_store.h).
#pragma once

#include "conversion/journal_reader.h"
#include "conversion/journal_store.h"
#include "conversion/journal_writer.h"
