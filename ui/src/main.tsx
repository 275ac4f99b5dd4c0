import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App, bootstrapUi } from "./app";

void bootstrapUi(document.getElementById("root")!, (root) => {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
