import { useTranslation } from "react-i18next";
import type { PlatformInfo } from "../../host";
import { CloseButton, Modal } from "../chrome";
import { VersionBadge } from "./versionBadge";

export interface AboutDialogProps {
  versionLabel: string;
  platform: PlatformInfo | null;
  onClose: () => void;
}

/** What the program is and which version runs; closed by the backdrop or the close button. */
export function AboutDialog({ versionLabel, platform, onClose }: AboutDialogProps) {
  const { t } = useTranslation();
  return (
    <Modal
      onClose={onClose}
      overlay={{ "data-overlay": "about" }}
      aria-labelledby="about-title"
      className="w-full max-w-[28rem] rounded-lg bg-slate-800 p-5 shadow-xl"
    >
      <div className="mb-4 flex items-center">
        <h2 id="about-title" className="flex-1 text-lg font-semibold text-white">
          {t("app.dialog.about.title")}
        </h2>
        <CloseButton label={t("common.close")} onClick={onClose} data-close="" />
      </div>
      <div className="flex flex-col items-center gap-2 text-center">
        <div className="text-3xl font-bold text-white">
          <span className="text-blue-400">Quor</span>vane
        </div>
        <div className="text-sm text-slate-300">{t("app.dialog.about.edition")}</div>
        <VersionBadge label={versionLabel} platform={platform} />
        <p className="mt-2 text-sm text-slate-200">{t("app.dialog.about.tagline")}</p>
        <p className="text-xs text-slate-400">{t("app.dialog.about.description1")}</p>
        <p className="text-xs text-slate-400">{t("app.dialog.about.description2")}</p>
      </div>
      <hr className="my-4 border-slate-700" />
      <p className="text-center text-xs text-slate-500" data-copyright="">
        {t("app.dialog.about.copyright")}
      </p>
    </Modal>
  );
}
