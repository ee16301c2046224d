import { Component, type ReactNode } from "react";
import { Translation } from "react-i18next";
import { report } from "./services/crash";

interface Props {
  children: ReactNode;
  onRenderError?: () => void;
}

export class RootErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    report("react.render", error);
    this.props.onRenderError?.();
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <Translation ns="app">
        {(t) => (
          <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
            <h1 className="text-lg font-semibold">{t("errorBoundary.title")}</h1>
            <p className="max-w-md text-sm opacity-70">{t("errorBoundary.body")}</p>
            <button
              type="button"
              className="rounded-md bg-pink-500 px-4 py-2 text-sm font-medium text-white"
              onClick={() => window.location.reload()}
            >
              {t("errorBoundary.reload")}
            </button>
          </div>
        )}
      </Translation>
    );
  }
}
