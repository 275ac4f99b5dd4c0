import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { bootstrap } from "./app/bootstrap";
import { RootView } from "./app/RootView";

void bootstrap(document.getElementById("root")!, (root) => {
  createRoot(root).render(
    <StrictMode>
      <RootView />
    </StrictMode>,
  );
});
