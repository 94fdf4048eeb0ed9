/*
 * Holds the licence agreement as five constant texts, a title and four numbered clauses, and
 * prints them together on standard output.
 */
#include "output/licence.h"

#include <cstdio>

namespace {

// Each part ends with a blank line, so the parts can be joined without separators; the title also
// starts with a line feed to set it apart from earlier console output.
constexpr const char* kTitle =
    "\nTarvex Client\n"
    "Copyright (c) the Tarvex project. All rights reserved.\n\n"
    "LICENCE AGREEMENT\n\n"
    "This program takes part in a volunteer-computing project. By installing\n"
    "or running it you accept the terms below. If you do not accept them, do\n"
    "not install or run the program, and remove any copy you hold.\n\n";

constexpr const char* kLiability =
    "1. Limitation of liability. The project and its contributors are not\n"
    "liable for any damage, loss of data, loss of use or other cost arising\n"
    "from the installation, use or inability to use this program, even if\n"
    "they were told such damage could occur.\n\n";

constexpr const char* kWarranty =
    "2. No warranty. The program is provided \"as is\", without any warranty,\n"
    "express or implied, including fitness for a particular purpose and\n"
    "freedom from defects. It uses your computer's idle processor time and\n"
    "your network connection; you run it at your own risk.\n\n";

constexpr const char* kRestrictions =
    "3. Restrictions. You may run the program on computers that you own or\n"
    "are allowed to use for this purpose. You may not alter the program, its\n"
    "scientific cores or their results, nor return results that were not\n"
    "computed by an unaltered core.\n\n";

constexpr const char* kDistribution =
    "4. Distribution. You may pass on unmodified copies of the program free\n"
    "of charge, together with this agreement. Results you return become part\n"
    "of the project's scientific work and may be published.\n\n";

}  // namespace

void PrintLicence() {
  // The format has only %s conversions, so any percent sign in the clause texts is printed
  // literally; the order of the arguments is the order of the clauses.
  std::printf("%s%s%s%s%s", kTitle, kLiability, kWarranty, kRestrictions, kDistribution);
  // Without this flush, a buffered stdout such as a pipe or file could hold the agreement back
  // until the process exits.
  std::fflush(stdout);
}
