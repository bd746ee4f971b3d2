// The program-wide state of kivran, put back for tests.
#ifndef KIVRAN_TESTING_PROGRAM_STATE_H_
#define KIVRAN_TESTING_PROGRAM_STATE_H_

namespace kivran {

// Puts back every program-wide state as a fresh kivran has it: the run
// state, the state of the message base (closing the files it holds open),
// the board table and the memory of replies. A state added to the program
// is added here, so no test keeps a list of its own.
void ResetProgramState();

}  // namespace kivran

#endif  // KIVRAN_TESTING_PROGRAM_STATE_H_
