import { ArrowRight, Info, MapPin, Server, Wifi } from "lucide-react";
import { useTranslation } from "react-i18next";
import { displayAddresses, displayProperties, serviceDisplayName, type DiscoveredService } from "../../connection";
import { CloseButton, Modal } from "../chrome";

export interface ServiceDialogProps {
  services: readonly DiscoveredService[];
  onSelect: (service: DiscoveredService) => void;
  onClose: () => void;
}

/** The list of discovered loggers; picking one connects to it. */
export function ServiceDialog({ services, onSelect, onClose }: ServiceDialogProps) {
  const { t } = useTranslation();
  return (
    <Modal
      onClose={onClose}
      overlay={{ "data-dialog": "service" }}
      aria-modal={undefined}
      aria-label={t("service_dialog.title")}
      className="mx-4 flex max-h-[80%] w-full max-w-[32rem] flex-col rounded-lg bg-slate-800 text-slate-100 shadow-xl"
    >
      <div className="flex items-center gap-2 border-b border-slate-700 p-4">
        <Wifi size={18} aria-hidden="true" />
        <h2 className="flex-1 text-lg font-semibold">{t("service_dialog.title")}</h2>
        <CloseButton label="×" onClick={onClose} />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {services.length === 0 ? (
          <div className="flex flex-col items-center gap-2 py-6 text-center">
            <Wifi size={48} aria-hidden="true" className="opacity-50" />
            <p>{t("service_dialog.scanning")}</p>
            <p className="text-sm text-slate-400">{t("service_dialog.scanning_hint")}</p>
          </div>
        ) : (
          <ul className="flex flex-col gap-2">
            {services.map((s) => {
              const props = displayProperties(s.properties);
              return (
                <li key={`${s.instanceName}\u0000${s.host}\u0000${s.port}`}>
                  <button
                    type="button"
                    data-service={s.instanceName}
                    onClick={() => onSelect(s)}
                    className="group flex w-full items-start gap-3 rounded bg-slate-700 p-3 text-left hover:bg-slate-600"
                  >
                    <Server size={18} aria-hidden="true" className="mt-0.5 shrink-0 text-green-400" />
                    <div className="min-w-0 flex-1">
                      <div className="truncate font-medium">{serviceDisplayName(s.instanceName)}</div>
                      <div className="flex items-center gap-1 truncate text-sm text-slate-300">
                        <MapPin size={12} aria-hidden="true" />
                        {s.host}:{s.port}
                      </div>
                      {s.addresses.length > 0 && (
                        <div className="truncate text-xs text-slate-400" data-addresses="">
                          {displayAddresses(s.addresses).join(", ")}
                        </div>
                      )}
                      {props.length > 0 && (
                        <div className="mt-2 border-t border-slate-600 pt-2 text-xs">
                          <div className="flex items-center gap-1 text-slate-400">
                            <Info size={12} aria-hidden="true" />
                            {t("service_dialog.properties")}
                          </div>
                          <div className="grid grid-cols-2 gap-x-2" data-properties="">
                            {props.map(([k, v]) => (
                              <div key={k} className="truncate">
                                {k}: {v}
                              </div>
                            ))}
                          </div>
                        </div>
                      )}
                    </div>
                    <ArrowRight
                      size={16}
                      aria-hidden="true"
                      className="shrink-0 text-slate-500 group-hover:text-white"
                    />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      <div className="flex items-center justify-between border-t border-slate-700 p-4 text-sm">
        <span data-service-count="">{t("service_dialog.count", { count: services.length })}</span>
        <button type="button" onClick={onClose} className="rounded bg-slate-700 px-3 py-1 hover:bg-slate-600">
          {t("common.cancel")}
        </button>
      </div>
    </Modal>
  );
}
