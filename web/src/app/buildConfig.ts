// Settings of the build: the maker's website, contact address and picture.
// A packager sets them through VITE_PMX_* variables when building.
import defaultContactPicture from "../assets/contact.svg";

export const APP_VERSION = "0.5.1";
export const WEBSITE_URL: string = (import.meta.env.VITE_PMX_WEBSITE_URL as string | undefined) ?? "https://pelmarotix.app";
export const CONTACT_EMAIL: string = (import.meta.env.VITE_PMX_CONTACT_EMAIL as string | undefined) ?? "support@pelmarotix.app";
export const CONTACT_PICTURE: string = (import.meta.env.VITE_PMX_CONTACT_PICTURE as string | undefined) ?? defaultContactPicture;
