// The application data directory and the migration of files left by earlier releases.
#pragma once

namespace tessaryn {

// Creates the data directory (with parents) and copies legacy files that are still
// missing there. Every failure is silent.
void prepare_data_dir();

}  // namespace tessaryn
