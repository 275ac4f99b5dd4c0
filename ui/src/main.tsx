import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./app/app";
import { bootstrapUi } from "./app/bootstrap";

void bootstrapUi(document.getElementById("root")!, (root) => {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
