#pragma once
// A model-update-view runtime for full-screen terminal programs, on one thread.
//
// The program's messages are a std::variant that includes tui::KeyMsg and
// tui::WindowSizeMsg. The model is changed in place by Update, which returns at
// most one command; View returns the whole frame (lines joined by "\n", SGR
// codes allowed). After each handled message the frame is redrawn, writing only
// the cells that changed.
//
// PUBLIC CONTRACT (other directories code against exactly this):
//
//   struct KeyMsg { std::string key; };            // "a", " ", "enter", "ctrl+c", "alt+j", "[pasted]"
//   struct WindowSizeMsg { int width; int height; };
//   template <class Msg> class Cmd {               // a value; default-constructed = no command
//     static Cmd Work(std::function<Msg()> fn);    // runs fn on a worker thread, delivers its message
//     static Cmd Tick(std::chrono::milliseconds interval,
//                     std::function<Msg(std::chrono::system_clock::time_point)> fn);
//                                                  // fires once at the next wall-clock multiple of interval
//     static Cmd After(std::chrono::milliseconds delay,
//                      std::function<Msg(std::chrono::system_clock::time_point)> fn);
//                                                  // fires once after delay (steady clock), not aligned
//     static Cmd Batch(std::vector<Cmd> cmds);     // empty members dropped; one member = that command
//     static Cmd Quit();
//     explicit operator bool() const;              // false for no command
//     bool IsQuit() const;
//   };
//   struct Options { bool altScreen = true; int inputFd = 0; int outputFd = 1; };
//   template <class Msg> class Program {
//     template <class Model> Program(Model& model, Options options = {});
//                                                  // Model has Cmd<Msg> Init(), Cmd<Msg> Update(const Msg&),
//                                                  // std::string View()
//     base::Result<void> Run();                    // owns the terminal until Quit; restores it on every exit
//     void Send(Msg msg);                          // any thread; returns once taken, or at once if ended
//     void Bell();                                 // any thread; rings BEL between frames
//   };
//
// (Implementation below.)
