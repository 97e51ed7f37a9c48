import { Navigate, Route, Routes } from "react-router-dom";
import { StartPage } from "../pages/start/StartPage";

// The route table of the interface; lazily loaded pages are declared with
// React.lazy here so that their code stays out of the entry chunk.
export function AppRoutes() {
  return (
    <Routes>
      <Route index element={<StartPage />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
