// The floor: an SDL2 window with an OpenGL 3 context and the GUI toolkit with its built-in
// font, drawing one text. It writes the marker file named by KELTA_UI_DUMP after its first
// frame, which draws the text, with the moment that frame was presented; then it draws only
// on events.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_Window* w = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1200, 800,
                                   SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
  if (!w) return 1;
  SDL_GLContext gl = SDL_GL_CreateContext(w);
  if (!gl) return 1;
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplSDL2_InitForOpenGL(w, gl);
  ImGui_ImplOpenGL3_Init("#version 150");
  const char* marker = std::getenv("KELTA_UI_DUMP");
  bool first = true;
  for (;;) {
    SDL_Event e;
    if (!first) {
      if (!SDL_WaitEvent(&e) || e.type == SDL_QUIT) break;
      ImGui_ImplSDL2_ProcessEvent(&e);
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    // A sized window is drawn in its first frame; one left to fit its contents would be
    // hidden in that frame while it is measured, and the frame would draw nothing.
    ImGui::SetNextWindowPos(ImVec2(60, 60), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(240, 80), ImGuiCond_FirstUseEver);
    ImGui::Begin("bare");
    ImGui::TextUnformatted("A bare window");
    ImGui::End();
    ImGui::Render();
    glClearColor(0.05f, 0.05f, 0.05f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(w);
    if (first && ImGui::GetDrawData()->TotalVtxCount == 0) {
      std::fprintf(stderr, "bench-bare-window: the first frame drew nothing\n");
      return 1;
    }
    // The marker holds the moment the frame was presented (CLOCK_MONOTONIC, nanoseconds),
    // written whole before it appears under its name.
    if (first && marker) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::string tmp = std::string(marker) + ".tmp";
      if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(f);
        std::rename(tmp.c_str(), marker);
      }
    }
    first = false;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(w);
  SDL_Quit();
  return 0;
}
