import { StrictMode, Suspense, type ReactNode } from "react";
import { MemoryRouter } from "react-router-dom";

// What wraps every page, from the outside in: strict mode, the in-memory
// router starting at "/" (the address bar plays no part), and a suspense
// boundary with an empty fallback for lazily loaded pages.
export function AppProviders({ children, initialPath = "/" }: { children: ReactNode; initialPath?: string }) {
  return (
    <StrictMode>
      <MemoryRouter initialEntries={[initialPath]}>
        <Suspense fallback={null}>{children}</Suspense>
      </MemoryRouter>
    </StrictMode>
  );
}
