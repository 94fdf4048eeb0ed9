// The console configuration dialogue: asks for the user's identity, the
// network settings and the advanced options, showing the current value of
// each in brackets as the answer that Enter keeps, and writes the answers to
// "client.cfg". Prompts and complaints go to the console only, never to the
// log. Runs on the main thread during start-up.
#pragma once

// The whole dialogue: loads "client.cfg", asks the three groups of questions
// (saving the file after each), reloads the file and rewrites the status
// page. Invalid answers are asked again. 0; -1 when standard input ended
// during the dialogue, so that repeating it cannot get other answers (the
// unanswered questions kept their values and the file was saved).
int ConfigureInteractive();
